#pragma once
// Exit statuses beyond 0 (orderly end, usage listing), 1 (a fatal entry)
// and 2 (a command-line fault).

namespace peerexit::cmd {

// The servers refused the API key. Starting again cannot help until the key
// is changed, so this status tells a service manager not to restart the
// agent (the unit's RestartPreventExitStatus=). It is sysexits' EX_CONFIG
// ("configuration error"), which systemd shows as "78/CONFIG"; it is none of
// the statuses above, nor one that systemd reserves for itself (200 and up)
// or a shell's (126, 127, 128 + a signal).
inline constexpr int kExitKeyRefused = 78;

}  // namespace peerexit::cmd
