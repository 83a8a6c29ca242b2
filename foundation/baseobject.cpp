#include "foundation/baseobject.h"

namespace vantrel {

TBaseObject::TBaseObject(const char* className) : className_(className) {
  logFmt(TLogLevel::DEBUG2, "Created (%s)", Format("%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))));
}

TBaseObject::~TBaseObject() {
  logFmt(TLogLevel::DEBUG2, "Destroyed (%s)", Format("%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))));
}

void TBaseObject::logException(std::string_view method, const std::exception& e) const {
  logFmt(TLogLevel::ERROR, std::string(method) + ": EXCEPTION occured: %s at address: %p", std::string(e.what()),
         static_cast<const void*>(nullptr));
}

}  // namespace vantrel
