// The command-line parser, built on CLI11. CLI11 reports every malformed list (and a help
// request) by throwing; those stop here and become "no directory".
#include "open/command_line.hpp"

#include <filesystem>

#include <CLI/CLI.hpp>

namespace tolvarin::open {

std::optional<std::string> parse_command_line(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    try {
        CLI::App cli(
            "Tolvarin CLI（仅处理 Explorer 右键菜单等外部启动场景，不替代 GUI 生命周期）。",
            std::filesystem::path(args.front()).filename().string());
        cli.require_subcommand(1);
        CLI::App* pty = cli.add_subcommand("pty", "Explorer 右键菜单 → 在指定目录打开 PTY 终端。");
        std::string cwd;
        pty->add_option("--cwd", cwd,
                        "工作目录（必须绝对路径）。注册表 Background verb 使用 `\"%V.\"` 防御 "
                        "`C:\\` 根目录反斜杠+引号转义，末尾的点会被统一分发入口 trim 掉。")
            ->type_name("CWD")
            ->required()
            ->expected(1);

        // CLI11 takes the arguments last first.
        std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
        cli.parse(rest);
        if (!pty->parsed()) return std::nullopt;
        return cwd;
    } catch (const CLI::Error&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tolvarin::open
