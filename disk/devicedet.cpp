#include "disk/devicedet.h"

#include "disk/windevicedet.h"

namespace vantrel {

TDeviceChange::TDeviceChange(TBaseObject* owner)
    : TCustomDeviceChange("TDeviceChange"), impl_(std::make_unique<TDeviceChangeImpl>(owner)) {}

TDeviceChange::~TDeviceChange() = default;

TNotifyEvent TDeviceChange::getOnArrival() { return impl_->getOnArrival(); }
TNotifyEvent TDeviceChange::getOnNodeChange() { return impl_->getOnNodeChange(); }
TNotifyEvent TDeviceChange::getOnRemove() { return impl_->getOnRemove(); }
void TDeviceChange::setOnArrival(TNotifyEvent handler) { impl_->setOnArrival(std::move(handler)); }
void TDeviceChange::setOnNodeChange(TNotifyEvent handler) { impl_->setOnNodeChange(std::move(handler)); }
void TDeviceChange::setOnRemove(TNotifyEvent handler) { impl_->setOnRemove(std::move(handler)); }

int TDeviceChange::fd() const { return impl_->fd(); }
int TDeviceChange::processPendingEvents() { return impl_->processPendingEvents(); }

}  // namespace vantrel
