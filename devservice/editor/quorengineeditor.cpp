// The QuorEngine editor of the local service: a stand-in built for this platform, shipped in the
// local service's editor lines as "QuorEngine.exe", so that Launch, the running-editor poll and
// held-back updates work here. It appends one line per start to "QuorEngine.runs" in its working
// folder (its process id, working folder, arguments and the project it was given, as JSON) and
// stays running until a file "QuorEngine.quit" appears there or it is asked to end.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic_bool g_stop { false };

void onSignal(int)
{
    g_stop = true;
}

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char *argv[])
{
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    const std::filesystem::path folder = std::filesystem::current_path();
    std::string project;
    std::string arguments = "[";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--project=", 0) == 0)
            project = argument.substr(10);
        arguments += (i > 1 ? "," : "") + jsonString(argument);
    }
    arguments += "]";
    const std::string line = "{\"pid\":" + std::to_string(getpid())
        + ",\"cwd\":" + jsonString(folder.string()) + ",\"args\":" + arguments
        + ",\"project\":" + jsonString(project) + "}\n";
    if (std::FILE *runs = std::fopen((folder / "QuorEngine.runs").string().c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), runs);
        std::fclose(runs);
    }
    const std::filesystem::path quit = folder / "QuorEngine.quit";
    while (!g_stop) {
        std::error_code error;
        if (std::filesystem::exists(quit, error))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}
