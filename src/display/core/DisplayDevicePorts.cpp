/*
 * Carries single card commands to a reader by one of three routes and passes volume requests on to
 * disk arbitration. DeviceCardCommands::send looks up the command's form for the reader kind,
 * prepares a zeroed reply of the form's transfer size and hands both to the route for that kind.
 * Each route opens its own connection for the one command, fills the reply on success and turns a
 * failure into false. The volume methods share nothing with these routes or with each other: each
 * creates its own session and sets its time-out before asking.
 */
#include "display/core/DisplayDevicePorts.h"

#include "drive/MSDiskArbitration.h"
#include "engine/device/CDevice.h"
#include "engine/device/SCSIDext.h"
#include "engine/scsi/SptiCtrlCommon.h"
#include "model/base/ModelLog.h"
#include "model/cards/CardCommandLink.h"
#include "platform/Clock.h"
#include "platform/KivControllerRecords.h"
#include "platform/KivDextRecords.h"
#include "platform/Machine.h"
#include "platform/Records.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// The pause follows the last failed try too, so a client that keeps refusing costs 3 x 100 ms =
// 300 ms before the command fails.
constexpr int kClientOpenTries = 3;
constexpr auto kClientOpenPause = std::chrono::milliseconds(100);
constexpr double kDiskTimeoutSeconds = 1.0;

// The cast to unsigned keeps negative codes at eight digits: -1 gives "ffffffff", 5 gives
// "00000005".
QString hex8(int code) { return QStringLiteral("%1").arg(static_cast<std::uint32_t>(code), 8, 16, QLatin1Char('0')); }

// Both texts go in through one arg call, so a "%1" inside the reason is left as it stands.
void logFailure(const char* operation, const QString& why = {}) {
    ModelLog::write(QStringLiteral("%1 error%2").arg(QString::fromLatin1(operation), why.isEmpty() ? QString() : QStringLiteral(" ") + why));
}

// One command block on the card's node; dataIn: the reply buffer (may be empty: no data).
bool nodeCommand(const char* operation, const QString& bsdName, const std::uint8_t* cdb, std::uint8_t cdbLength,
                 std::vector<std::uint8_t>& dataIn) {
    const std::string path = "/dev/" + bsdName.toStdString();
    try {
        kivutill::CDevice device;
        device.Open(path.c_str(), false);
        kivutill::SptiCtrlCommon commands(&device, 0);
        std::uint32_t length = static_cast<std::uint32_t>(dataIn.size());
        // An empty reply buffer means a command without data: the pointer is then null and the
        // direction NONE, and the two must agree.
        const int status = commands.ExecCommand(cdb, cdbLength, dataIn.empty() ? nullptr : dataIn.data(), length,
                                                nullptr, dataIn.empty() ? platform::SCCMD_NONE : platform::SCCMD_READ);
        device.Close();
        if (status != 0) {
            // The buffer keeps its size but loses whatever the failed command wrote, so partial
            // data cannot pass for an answer.
            std::fill(dataIn.begin(), dataIn.end(), std::uint8_t{0});
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        logFailure(operation, QString::fromUtf8(e.what()));
    } catch (...) {
        logFailure(operation);
    }
    // Reached only after an exception, which must not leave this function: callers see false and a
    // zeroed reply, as for a bad status.
    std::fill(dataIn.begin(), dataIn.end(), std::uint8_t{0});
    return false;
}

// One command through the PCIe card controller's user client.
bool controllerCommand(const CardCommandForm& form, const QString& bsdName, std::vector<std::uint8_t>& reply) {
    const platform::ServiceHandle service = cardUserClientService(platform::kKivControllerServiceClass, bsdName);
    std::unique_ptr<platform::UserClientConnection> connection;
    const int rc = service ? platform::machine().userClients().open(service, platform::kKivControllerConnectionType,
                                                                     connection)
                           : platform::kReturnNoDevice;
    if (rc != platform::kReturnSuccess || !connection) {
        // An open that reports success but yields no connection has rc 0; kReturnError is logged
        // in its place so the line still shows an error.
        ModelLog::write(QStringLiteral("IOServiceOpen() error = 0x%1\n").arg(hex8(rc ? rc : platform::kReturnError)));
        return false;
    }
    bool opened = false;
    // The connection alone is not enough: the client must accept its open call before a command
    // may be sent, and it gets several chances to do so.
    for (int retry = 0; retry < kClientOpenTries && !opened; ++retry) {
        const int r = connection->callScalar(platform::kKivControllerUserClientOpen, nullptr, 0, nullptr, nullptr);
        if (r == platform::kReturnSuccess) {
            opened = true;
            break;
        }
        ModelLog::write(QStringLiteral("IOConnectCallScalarMethod(kKivControllerUserClientOpen) error = 0x%1 retry = %2\n")
                            .arg(hex8(r))
                            .arg(retry));
        platform::clock().sleepFor(kClientOpenPause);
    }
    if (!opened) {
        // The form may carry a log text of its own for this case; a null pointer means there is
        // none.
        if (form.clientFailureLog) ModelLog::write(QString::fromLatin1(form.clientFailureLog));
        return false;
    }
    // Sized from the form, since transferLength promises the controller that many bytes; at least
    // one element, so the vector is never empty.
    std::vector<std::uint8_t> buffer(std::max<std::uint32_t>(form.transfer, 1), 0);
    platform::kiv_controller_command_t block{};
    block.size = sizeof(block);
    block.cdbLength = form.cdbLength;
    block.direction = form.transfer ? platform::kKivControllerDirectionIn : platform::kKivControllerDirectionNone;
    block.transferLength = form.transfer;
    // The reply travels through this address and not through the call's output structure, so the
    // buffer has to outlive the send call.
    block.buffer = form.transfer ? reinterpret_cast<std::uintptr_t>(buffer.data()) : 0;
    std::memcpy(block.cdb, form.cdb.data(), std::min<std::size_t>(form.cdbLength, sizeof(block.cdb)));
    std::size_t outSize = 0;
    const int sent = connection->callStruct(platform::kKivControllerUserClientSendCommand, &block, sizeof(block),
                                            nullptr, &outSize);
    // Closed before the result of the send is looked at, so that a failed command also gives the
    // client back.
    connection->callScalar(platform::kKivControllerUserClientClose, nullptr, 0, nullptr, nullptr);
    if (sent != platform::kReturnSuccess) {
        ModelLog::write(QStringLiteral("IOConnectCallStructMethod(kKivControllerUserClientSendCommand) error = 0x%1\n")
                            .arg(hex8(sent)));
        return false;
    }
    // The smaller of the two sizes bounds the copy. On the earlier returns the reply is untouched
    // and keeps the zeros that send put there.
    std::copy_n(buffer.begin(), std::min<std::size_t>(reply.size(), form.transfer), reply.begin());
    return true;
}

// One command through the card driver extension's client.
bool extensionCommand(const CardCommandForm& form, const QString& bsdName, std::vector<std::uint8_t>& reply) {
    const platform::ServiceHandle service = cardUserClientService(platform::kDextServiceClass, bsdName);
    kivutill::SCSIDext client;
    const int rc = service ? client.open(service) : platform::kReturnNoDevice;
    if (rc != platform::kReturnSuccess) {
        ModelLog::write(QStringLiteral("IOServiceOpen() error = 0x%1\n").arg(hex8(rc)));
        return false;
    }
    std::vector<std::uint8_t> data;
    const std::uint32_t direction = form.transfer ? platform::kDextDirectionIn : platform::kDextDirectionNone;
    // The transfer length decides the direction here as well: a form with length 0 asks for no
    // data.
    if (!client.send(form.cdb.data(), direction, 0, form.cdbLength, form.transfer, &data)) {
        if (form.requestFailureLog) ModelLog::write(QString::fromLatin1(form.requestFailureLog));
        return false;
    }
    // The client may return fewer bytes than asked for: with a reply of 512 and 500 received, the
    // last 12 stay zero from send.
    std::copy_n(data.begin(), std::min(data.size(), reply.size()), reply.begin());
    return true;
}

} // namespace

bool DeviceCardCommands::send(ReaderKind kind, const QString& bsdName, CardCommand command,
                              std::vector<std::uint8_t>& reply) {
    const CardCommandForm& form = cardTransportTable(kind).form(command);
    // Done before the name is checked, so the caller finds a reply of the expected size, all zero,
    // even when nothing is sent.
    reply.assign(form.transfer, 0);
    if (bsdName.isEmpty()) return false;
    switch (kind) {
    case ReaderKind::Q88: return controllerCommand(form, bsdName, reply);
    case ReaderKind::Q88DK: return extensionCommand(form, bsdName, reply);
    // The kinds without a user client of their own, KR41, KR42, KR43 and KW500, go through the
    // device node.
    default: return nodeCommand(form.operation, bsdName, form.cdb.data(), form.cdbLength, reply);
    }
}

// The reader kind is ignored: the eject goes through the node for the Q88 kinds too.
bool DeviceCardCommands::startStopEject(ReaderKind, const QString& bsdName) {
    // SCSI START STOP UNIT: opcode 0x1B, and 0x02 in byte 4 sets the load/eject bit with the start
    // bit clear, which means stop and eject. Byte 1 is 0, so the status comes after the operation
    // and not at once.
    static constexpr std::uint8_t kEject[6] = {0x1B, 0, 0, 0, 0x02, 0};
    std::vector<std::uint8_t> none;
    return !bsdName.isEmpty() && nodeCommand("SendSCSI_START_STOP_UNIT_eject", bsdName, kEject, 6, none);
}

std::optional<platform::DiskDescription> DiskArbitrationVolumes::describe(const QString& bsdName) {
    HXB::MSDiskArbitration da;
    da.SetTimeout(kDiskTimeoutSeconds);
    const std::string name = bsdName.toStdString();
    return da.GetDiskDescription(name.c_str());
}

bool DiskArbitrationVolumes::unmountWhole(const QString& bsdName) {
    HXB::MSDiskArbitration da;
    da.SetTimeout(kDiskTimeoutSeconds);
    const std::string name = bsdName.toStdString();
    // The whole option extends the request from the named volume to the volumes of the entire
    // disk, which must be unmounted before the medium can be ejected.
    return da.Unmount(name.c_str(), platform::kDiskUnmountOptionWhole);
}

bool DiskArbitrationVolumes::ejectWhole(const QString& bsdName) {
    HXB::MSDiskArbitration da;
    da.SetTimeout(kDiskTimeoutSeconds);
    const std::string name = bsdName.toStdString();
    return da.Eject(name.c_str(), 0);
}

bool DiskArbitrationVolumes::isValid(const QString& bsdName) {
    HXB::MSDiskArbitration da;
    da.SetTimeout(kDiskTimeoutSeconds);
    const std::string name = bsdName.toStdString();
    return da.IsValid(name.c_str());
}

// Takes a full path, with no "/dev/" put in front, and accepts an entry of whatever kind the host
// reports.
bool DiskArbitrationVolumes::nodeExists(const QString& path) {
    const std::string p = path.toStdString();
    return platform::hostFiles().kindOf(p).has_value();
}
