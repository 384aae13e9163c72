// The threads that watch one agent process: a reader on each of its output
// streams and an exit watcher. The readers log every line, learn the agent's
// address from its announcement, call the agent "running" only once the
// account guard has written this launch's nonce into the guard file, and
// recognise a damaged native module; the exit watcher records how the
// process ended. Threads of an earlier process never change the status of a
// later one: they end once the slot holds another process (or none), and the
// status they change must still belong to their process.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/launch/dsh_output_line.h"
#include "agent/launch/runtime.h"
#include "app/paths.h"
#include "os/kill_on_close_job.h"
#include "os/process.h"
#include "shell/window_shell.h"

namespace zelqa::agent::launch {

inline constexpr const char* kDshGuardNotLoadedText = "账号保护未加载，已禁止启动智能体";
inline constexpr const char* kDshDamagedRuntimeText =
    "运行时文件损坏（多半是升级没替换干净）。请到「更多 → 检查更新」重装,或重新下载安装包覆盖安装；"
    "你的项目和历史不会丢。";

// The file that the agent's account guard writes this launch's nonce into.
std::filesystem::path dsh_guard_file(const app::AppPaths& paths);

// Takes over a started agent: keeps its job in the job slot (closing any job
// left there) and the process in the process slot, binds the status to the
// process, then starts the process's two output readers and its exit watcher
// as detached threads. The shell must outlive them
// (`DshRuntime::wait_for_watchers`).
void watch_dsh_process(const std::shared_ptr<DshRuntime>& runtime, shell::WindowShell& shell,
                       const app::AppPaths& paths, os::Child child, os::KillOnCloseJob job,
                       std::string guard_nonce);

}  // namespace zelqa::agent::launch
