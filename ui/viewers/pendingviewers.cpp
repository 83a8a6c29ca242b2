#include "ui/viewers/pendingviewers.h"

#include <QPainter>

#include "foundation/language.h"
#include "foundation/logger.h"

namespace vantrel {

void LogNotThereYet(const char* what, const char* operation) {
  LogFmt(TLogLevel::WARNING, "%s: not there yet (%s)", std::string(what), std::string(operation));
}

TPendingControl::TPendingControl(const char* className, QWidget* parent) : QWidget(parent), className_(className) {
  setObjectName(className);
}

void TPendingControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::Disabled, QPalette::WindowText));
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
                   qs(translateFmt("gui_notthereyet", std::string(className_))));
}

}  // namespace vantrel
