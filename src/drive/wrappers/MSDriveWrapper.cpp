/*
 * Presents a drive-layer drive as Qt properties. Getters pass a fallback value and a small
 * function to AtBoundary, which runs the function on the owned drive and answers with the fallback
 * when it raises; FromLayer turns the layer's texts into QString. Wrappers for a path or for the
 * drive's medium are made by handing a factory call to NewWrapper.
 */
#include "drive/wrappers/MSDriveWrapper.h"

#include "drive/MSIOObjectFactory.h"
#include "drive/wrappers/MSHxbMediaWrapper.h"
#include "drive/wrappers/MSMediaWrapper.h"
#include "drive/wrappers/WrapperBoundary.h"

using HXB::MSDrive;
using HXB::MSIOObjectFactory;
using wrappers::AtBoundary;
using wrappers::FromLayer;

MSDriveWrapper::MSDriveWrapper(std::unique_ptr<MSDrive> drive) : m_impl(std::move(drive)) {}

MSDriveWrapper::~MSDriveWrapper() = default;

std::shared_ptr<MSDriveWrapper> MSDriveWrapper::initWithRegistryPath(const char* registryPath) {
    return wrappers::NewWrapper<MSDriveWrapper>(
        [registryPath] { return MSIOObjectFactory::CreateDriveInstance(registryPath); });
}

bool MSDriveWrapper::isValid() const {
    // The getters are const, yet the function receives a non-const MSDrive: unique_ptr does not
    // pass constness on to what it owns.
    return AtBoundary(m_impl.get(), false, [](MSDrive& d) { return d.IsValid(); });
}

bool MSDriveWrapper::hasMedia() const {
    return AtBoundary(m_impl.get(), false, [](MSDrive& d) { return d.HasMedia(); });
}

QString MSDriveWrapper::ioRegistryPath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSDrive& d) { return FromLayer(d.GetRegistryPath()); });
}

QString MSDriveWrapper::vendorName() const {
    return AtBoundary(m_impl.get(), QString(), [](MSDrive& d) { return FromLayer(d.GetVendorName()); });
}

QString MSDriveWrapper::productName() const {
    return AtBoundary(m_impl.get(), QString(), [](MSDrive& d) { return FromLayer(d.GetProductName()); });
}

QString MSDriveWrapper::driveName() const {
    return AtBoundary(m_impl.get(), QString(), [](MSDrive& d) { return FromLayer(d.GetDriveName()); });
}

QString MSDriveWrapper::mediaPath() const {
    return AtBoundary(m_impl.get(), QString(), [](MSDrive& d) { return FromLayer(d.GetMediaPath()); });
}

std::shared_ptr<MSMediaWrapper> MSDriveWrapper::mediaWrapper() const {
    // The factory is given the drive object itself, not a registry path as in
    // initWithRegistryPath.
    return wrappers::NewWrapper<MSMediaWrapper>(m_impl.get(),
                                                [](MSDrive& d) { return MSIOObjectFactory::CreateMediaInstance(d); });
}

std::shared_ptr<MSHxbMediaWrapper> MSDriveWrapper::hxbMediaWrapper() const {
    return wrappers::NewWrapper<MSHxbMediaWrapper>(
        m_impl.get(), [](MSDrive& d) { return MSIOObjectFactory::CreateHxbMediaInstance(d); });
}

QString MSDriveWrapper::description() const {
    // Each value comes from its own guarded getter, so one that raises shows its fallback and the
    // others still appear. The mediaPath property is not part of this text.
    return wrappers::Description(QStringLiteral("MSDriveWrapper"))
        .flag("isValid", isValid())
        .flag("hasMedia", hasMedia())
        .text("ioRegistryPath", ioRegistryPath())
        .text("vendorName", vendorName())
        .text("productName", productName())
        .text("driveName", driveName())
        .done();
}
