#pragma once
// TCP window auto-tuning of the Internet profile, as PowerShell reports it: switched off, Windows
// keeps every TCP connection to a small receive window, which caps connections with a long delay.
// The speed diagnosis, the health checks and the repair ask it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/measurements/system_tools.hpp"

namespace tcp_tuning {

enum class TcpAutotuning : std::uint8_t { normal, disabled, disabled_by_policy };
inline constexpr std::string_view kTcpAutotuningNames[] = {"normal", "disabled", "disabled_by_policy"};
constexpr std::span<const std::string_view> names_of(TcpAutotuning) { return kTcpAutotuningNames; }

inline constexpr std::chrono::milliseconds kQueryLimit{15'000};
// The effective level, or the policy's level when a group policy decides it.
inline constexpr std::string_view kQueryScript =
    "$s=Get-NetTCPSetting -SettingName Internet -ErrorAction SilentlyContinue;"
    "if($s.AutoTuningLevelEffective -eq 'GroupPolicy'){'policy:'+$s.AutoTuningLevelGroupPolicy}"
    "else{$s.AutoTuningLevelLocal}";

// PowerShell's standard output read as the level: trimmed and lower-cased; "policy:" and a level
// is the policy's; restricted, highly restricted and experimental keep auto-tuning on. None for
// anything else, an empty output or bytes that are not UTF-8 text of a level.
std::optional<TcpAutotuning> read_autotuning(std::string_view output);

// Blocking: <system dir>\WindowsPowerShell\v1.0\powershell.exe with the script, its module path
// set to the system's modules, within 15 s. None without a system directory, when PowerShell
// cannot start or its wait fails, or at the deadline (the tool is then killed and reaped). The
// exit code is not looked at.
std::optional<TcpAutotuning> query_autotuning_now(const system_tools::SystemTools& tools);

// The same on the tools' blocking pool.
boost::asio::awaitable<std::optional<TcpAutotuning>> query_autotuning(system_tools::SystemTools tools);

}  // namespace tcp_tuning
