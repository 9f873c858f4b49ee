/*
 * Runs the HXB commands on a medium and keeps a cached copy of its state words for the property
 * getters. Commands go through RunCommand, which marks the wrapper as busy, calls the medium and
 * then refreshes the cache through reloadMediaState. During a command with progress, the medium
 * calls the static Progress function, which passes the percentage to the delegate. The busy flag
 * and the delegate are atomic because other threads may cancel or replace the delegate meanwhile.
 */
#include "drive/wrappers/MSHxbMediaWrapper.h"

#include "drive/MSHxbMedia.h"
#include "drive/MSIOObjectFactory.h"
#include "drive/wrappers/WrapperBoundary.h"

#include <QByteArray>

#include <utility>

using wrappers::AtBoundary;
using wrappers::FromLayer;
using HXB::HXBMediaState;
using HXB::MSHxbMedia;
using HXB::MSIOObjectFactory;

namespace {

// The password's ASCII bytes; nullopt when a character is outside ASCII (it has no ASCII form
// that the medium could be given).
std::optional<QByteArray> AsciiPassword(const QString& password) {
    // The test has to precede the conversion: "é" is 0xE9, which toLatin1 would keep as a byte
    // although it is not ASCII.
    for (const QChar c : password) {
        if (c.unicode() >= 0x80) return std::nullopt;
    }
    return password.toLatin1();
}

}  // namespace

MSHxbMediaWrapperDelegate::~MSHxbMediaWrapperDelegate() = default;

void MSHxbMediaWrapperDelegate::HxbMediaWrapperDidReachProgress(MSHxbMediaWrapper&, double) {}

// The move empties the parameter, so the pointer is fetched back from the base, which is built
// first and owns the medium. The unchecked cast holds because this constructor accepts nothing but
// an MSHxbMedia.
MSHxbMediaWrapper::MSHxbMediaWrapper(std::unique_ptr<MSHxbMedia> media)
    : MSMediaWrapper(std::move(media)), m_hxb(static_cast<MSHxbMedia*>(MSMediaWrapper::media())) {}

MSHxbMediaWrapper::~MSHxbMediaWrapper() = default;

std::shared_ptr<MSHxbMediaWrapper> MSHxbMediaWrapper::initWithRegistryPath(const char* registryPath) {
    return wrappers::NewWrapper<MSHxbMediaWrapper>(
        [registryPath] { return MSIOObjectFactory::CreateHxbMediaInstance(registryPath); });
}

// The flag stays set through the reload, so cancel still reaches the medium at that point. An
// exception from the command becomes false here. The result reports the command alone; a failed
// reload is not visible to the caller.
template <typename Command>
bool MSHxbMediaWrapper::RunCommand(Command command, bool reloadAlways) {
    m_processing = true;
    const bool done = AtBoundary(m_hxb, false, command);
    if (done || reloadAlways) static_cast<void>(reloadMediaState());
    m_processing = false;
    return done;
}

bool MSHxbMediaWrapper::changeReliabilityMode(unsigned mode) {
    // Progress gets this back as its context pointer and casts it to MSHxbMediaWrapper, so exactly
    // that type must be passed.
    return RunCommand([&](MSHxbMedia& m) { return m.ChangeReliabilityMode(mode, &Progress, this); }, false);
}

bool MSHxbMediaWrapper::formatWithMode(unsigned mode) {
    return RunCommand([&](MSHxbMedia& m) { return m.Format(mode, &Progress, this); }, false);
}

bool MSHxbMediaWrapper::superFormat() {
    return RunCommand([&](MSHxbMedia& m) { return m.SuperFormat(&Progress, this); }, false);
}

bool MSHxbMediaWrapper::changeAccessLockMode(unsigned mode, const QString& password) {
    const std::optional<QByteArray> ascii = AsciiPassword(password);
    if (!ascii) return false;
    // The medium receives a pointer into ascii, which stays valid because RunCommand returns only
    // after the command has ended.
    return RunCommand([&](MSHxbMedia& m) { return m.ChangeAccessLockMode(mode, ascii->constData()); }, false);
}

bool MSHxbMediaWrapper::unlockWithPassword(const QString& password) {
    const std::optional<QByteArray> ascii = AsciiPassword(password);
    if (!ascii) return false;
    // With true, a refused password still refreshes the words and sends the change signals if the
    // read works, although the method returns false.
    return RunCommand([&](MSHxbMedia& m) { return m.Unlock(ascii->constData()); }, true);
}

bool MSHxbMediaWrapper::reloadMediaState() {
    // Creates the zeroed words before reading, so State can dereference the cache even when the
    // read fails. From then on the getters no longer read by themselves; another reload or a
    // command has to do it.
    if (!m_cached) m_cached.emplace();
    // Reading into a separate object keeps a read that fails halfway from touching the cached
    // words.
    HXBMediaState fresh;
    if (!AtBoundary(m_hxb, false, [&fresh](MSHxbMedia& m) { return m.ReadAttribute(fresh); })) return false;
    *m_cached = fresh;
    // The signals follow the copy, so a slot that reads a property sees the new word. They are
    // sent without comparing, so a signal does not prove that its value changed.
    Q_EMIT reliabilityModeChanged();
    Q_EMIT accessLockModeChanged();
    Q_EMIT accessLockStateChanged();
    Q_EMIT passwordExpirationChanged();
    Q_EMIT lifeStatusChanged();
    Q_EMIT mediaActivityRatioChanged();
    return true;
}

void MSHxbMediaWrapper::cancel() {
    if (!m_processing) return;
    // AtBoundary hands back a value, so the function returns a 0 that nobody uses.
    AtBoundary(m_hxb, 0, [](MSHxbMedia& m) {
        m.Cancel();
        return 0;
    });
}

// A static function, because the medium calls back through a plain function pointer; context
// carries the wrapper.
void MSHxbMediaWrapper::Progress(double percent, void* context) {
    auto* self = static_cast<MSHxbMediaWrapper*>(context);
    // The delegate is held for the length of the message, even if it is replaced meanwhile.
    if (const std::shared_ptr<MSHxbMediaWrapperDelegate> delegate = self->m_delegate.load()) {
        try {
            delegate->HxbMediaWrapperDidReachProgress(*self, percent);
        } catch (...) {
            // Unwinding through the command would leave the medium mid-command.
        }
    }
}

QString MSHxbMediaWrapper::modelName() const {
    return AtBoundary(m_hxb, QString(), [](MSHxbMedia& m) { return FromLayer(m.GetModelName()); });
}

quint64 MSHxbMediaWrapper::density() const {
    return AtBoundary(m_hxb, quint64{0}, [](MSHxbMedia& m) { return static_cast<quint64>(m.GetDensity()); });
}

QString MSHxbMediaWrapper::unit() const {
    return AtBoundary(m_hxb, QString(), [](MSHxbMedia& m) { return FromLayer(m.GetUnit()); });
}

// The reference points into the cache, so a later reload changes what it shows.
const HXBMediaState& MSHxbMediaWrapper::State() {
    if (!m_cached) static_cast<void>(reloadMediaState());
    return *m_cached;
}

// The first of these getters to be called may block on the medium and emit all the change signals,
// which is why none of them is const.
quint32 MSHxbMediaWrapper::reliabilityMode() { return State().reliabilityMode; }
quint32 MSHxbMediaWrapper::accessLockMode() { return State().accessLockMode; }
quint32 MSHxbMediaWrapper::accessLockState() { return State().accessLockState; }
quint32 MSHxbMediaWrapper::passwordExpiration() { return State().passwordExpiration; }
quint32 MSHxbMediaWrapper::lifeStatus() { return State().lifeStatus; }
quint32 MSHxbMediaWrapper::mediaActivityRatio() { return State().mediaActivityRatio; }

std::shared_ptr<MSHxbMediaWrapperDelegate> MSHxbMediaWrapper::delegate() const { return m_delegate.load(); }

// A progress message already under way keeps the old delegate alive through its own shared
// pointer; the next message goes to the new one.
void MSHxbMediaWrapper::setDelegate(std::shared_ptr<MSHxbMediaWrapperDelegate> delegate) {
    m_delegate.store(std::move(delegate));
}

QString MSHxbMediaWrapper::description() {
    // Building this text can itself read the medium, because the state getters below fill an empty
    // cache.
    return MSMediaWrapper::description() +
           wrappers::Description(QStringLiteral("MSHxbMediaWrapper"))
               .text("modelName", modelName())
               .number("density", density())
               .text("unit", unit())
               .number("reliabilityMode", reliabilityMode())
               .number("accessLockMode", accessLockMode())
               .number("accessLockState", accessLockState())
               .number("passwordExpiration", passwordExpiration())
               .number("lifeStatus", lifeStatus())
               .number("mediaActivityRatio", mediaActivityRatio())
               .done();
}
