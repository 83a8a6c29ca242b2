#include "foundation/baseobject.h"

#include <cstdlib>

namespace vantrel {

namespace {

// The low 32 bits of the address tell the objects of a log apart.
std::string objectId(const void* object) {
  return Format("%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object)));
}

// Whether a line of the level is written anywhere: the object lines are not
// even formatted otherwise (every record and attribute makes one).
bool logWants(TLogLevel level) {
  const TLogger* l = GetLogger();
  return l && l->wants(level);
}

}  // namespace

TBaseObject::TBaseObject(const char* className) : className_(className) {
  if (logWants(TLogLevel::DEBUG2)) logFmt(TLogLevel::DEBUG2, "Created (%s)", objectId(this));
}

TBaseObject::~TBaseObject() {
  if (logWants(TLogLevel::DEBUG2)) logFmt(TLogLevel::DEBUG2, "Destroyed (%s)", objectId(this));
}

__attribute__((noinline)) void TBaseObject::logException(std::string_view method, const std::exception& e,
                                                         std::string_view context) const {
  logFmt(TLogLevel::ERROR, std::string(method) + ": EXCEPTION occured: %s at address: %p%s", std::string(e.what()),
         __builtin_return_address(0), std::string(context));
}

void TBaseObject::reraiseException(std::exception& e) const {
  logFmt(TLogLevel::DEBUG, "%s raised!", ExceptionClassName(e));
  const std::string message = std::string(className()) + " > " + e.what();
  // Assigning the base part changes the message and keeps the object and its class.
  if (auto* oom = dynamic_cast<EOutOfMemory*>(&e)) {
    oom->setMessage(message);
  } else if (auto* runtime = dynamic_cast<std::runtime_error*>(&e)) {
    *runtime = std::runtime_error(message);
  } else if (auto* logic = dynamic_cast<std::logic_error*>(&e)) {
    *logic = std::logic_error(message);
  }
  if (std::current_exception()) throw;
  throw std::runtime_error(message);  // called outside a handler: nothing to throw on
}

void TBaseObject::logCaughtException(const std::exception& e) const {
  logFmt(TLogLevel::ERROR, "%s(%s) caught!", ExceptionClassName(e), std::string(e.what()));
}

void* TBaseObject::allocateMemory(int32_t size) const {
  logFmt(TLogLevel::DEBUG2, "Allocating memory (%d bytes)", size);
  void* block = size >= 0 ? std::malloc(size > 0 ? static_cast<size_t>(size) : 1) : nullptr;
  if (block) return block;
  logFmt(TLogLevel::ERROR, "Memory allocation failed (%d bytes)!", size);
  try {
    throw EOutOfMemory(Format("Memory allocation failed (%d bytes)!", size));
  } catch (std::exception& e) {
    reraiseException(e);
  }
}

__attribute__((noinline)) void LogException(std::string_view method, const std::exception& e, std::string_view context) {
  LogFmt(TLogLevel::ERROR, std::string(method) + ": EXCEPTION occured: %s at address: %p%s", std::string(e.what()),
         __builtin_return_address(0), std::string(context));
}

}  // namespace vantrel
