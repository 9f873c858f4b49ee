#pragma once
// Opening device nodes by descriptor, with the privileged opening helper as the fallback for
// nodes the user may not open. Both answer a descriptor of platform::nodes(), or -1 with
// errno set; neither raises.
namespace kivutill {

// Up to 3 attempts of openDeviceOnce while the node answers EBUSY, 1 s apart.
int openDev(const char* path, int flags);

// One attempt: open the node; when that is refused with EACCES, open it through the
// machine's privileged helper (platform::openThroughHelper, Machine.h), logging a failure of
// that route to the system log. Helper attempts of one process never overlap. Changes no
// signal disposition. errno after a failed helper route: the helper's refusal, EACCES when
// there is no helper or it ended without connecting, ETIMEDOUT when it did not connect in the
// launcher's window or did not answer within 10 s, EPERM when the peer was not the started
// helper, EPROTO for a malformed reply, ENAMETOOLONG for a path over 1024 bytes.
int openDeviceOnce(const char* path, int flags);

} // namespace kivutill
