// The client's configuration file (~/.nurv/config), in the manner of ssh's: "Host" lines name aliases,
// and the lines after one set what a connection to a matching host uses until the next "Host" line.
//
//   # comment
//   Host work work.example      several patterns; "*" and "?" are wildcards, "!pat" excludes
//     Address 192.0.2.10        the address to connect to (also: HostName)
//     Port 2222                 the shell port
//     KnockPort 2020
//     Credentials work.json     (also: IdentityFile) "~/" is the home directory, and a relative path
//                               is taken from the file's own directory
//     User ada
//     Shell bash
//     ConnectTimeout 5          seconds to wait for each connection to open
//     AddressFamily inet        any, inet (IPv4 only) or inet6 (IPv6 only)
//     BatchMode yes             accepted (yes or no): nurv never asks a question on the terminal
//     SendEnv LANG LC_*         accepted and ignored: the server takes no variables from the client
//
// Keywords are case-insensitive and take one value, after white space or "=", in double quotes when it
// holds blanks. Lines before the first "Host" apply to every host. For each setting the first matching
// section that gives it wins, so specific hosts go before "Host *". Every line is checked, matching or
// not, so a mistake shows up at once rather than on the day that host is used. Text quoted from the
// file in an error has its control bytes escaped, so that a stray escape sequence cannot drive the
// terminal the error is shown on.
//
// The same settings come from the command line as ssh's "-o Key=Value" (ApplyHostOption), ahead of the
// file's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nurv::client {

enum class AddressFamily { kAny, kInet, kInet6 };

struct HostConfig {
  std::optional<std::string> address;
  std::optional<uint16_t> port;
  std::optional<uint16_t> knock_port;
  std::optional<std::string> credentials;
  std::optional<std::string> user;
  std::optional<std::string> shell;
  std::optional<int> connect_timeout_seconds;
  std::optional<AddressFamily> address_family;
  std::optional<bool> batch_mode;
};

// What text says for host. Errors name the line: "line 3: unknown keyword Prot".
Result<HostConfig> ParseHostConfig(std::string_view text, std::string_view host);

// One "Key=Value" (or "Key Value") setting given on the command line, applied to out unless out already
// has that setting (the first one given wins, as in the file). Errors: "unknown keyword Prot",
// "invalid port 0 (1-65535)".
Status ApplyHostOption(std::string_view option, HostConfig& out);

// Fills the settings that out lacks from more.
void MergeHostConfig(HostConfig& out, const HostConfig& more);

// Reads the file at path for host. A missing file gives an empty HostConfig unless must_exist. Only a
// regular file is read (a FIFO or a device is refused without being read, so nurv never waits on one).
// The file must belong to the user (or root) and must not be writable by group or others, as ssh asks of
// its own: whoever can write it can point the user's connections elsewhere. A relative Credentials path
// is made relative to the file's directory. Errors begin with the path ("PATH: line 3: ...").
Result<HostConfig> LoadHostConfig(const std::string& path, std::string_view host, bool must_exist);

inline constexpr char kDefaultConfigPath[] = "~/.nurv/config";

}  // namespace nurv::client
