// The website's sending path on loopback: a file uploaded into `moravine agent` through its
// HTTP API in parallel parts while `moravine receive` fetches it from the agent, beside the
// terminal `send` -> `receive` rate measured in the same run.
//
//   agent_upload [--moravine PATH] [--mib N] [--parts N] [--dir FOLDER]
//
// Defaults: the moravine binary beside this build, 1024 MiB, 8 parts, a fresh folder under
// /tmp. Prints the upload's MB/s (1 MB = 1,048,576 bytes; from the first part's start to the
// last part's reply), the receiver's own MB/s and its ratio to the terminal path, and the
// agent's peak RSS (VmHWM).

#include "bench/bench_support.hpp"

#include <boost/json/parse.hpp>

namespace {

using namespace bench;

int run(int argc, char** argv) {
    const fs::path binary = option(argc, argv, "moravine", defaultBinary().string());
    const size_t mib = std::stoul(option(argc, argv, "mib", "1024"));
    const size_t parts = std::max<size_t>(1, std::stoul(option(argc, argv, "parts", "8")));
    scratchFolder scratch(argc, argv, "agent-upload");
    const fs::path dir = scratch.path;
    const fs::path file = dir / "payload.bin";
    const size_t size = mib << 20;
    fmt::print("file: {} MiB of random bytes in {}, {} parts\n", mib, dir.string(), parts);
    writeRandomFile(file, size);

    relayChild relay(binary, dir);
    const terminalResult terminal = terminalTransfer(binary, relay, file, dir);
    fmt::print("terminal send -> receive:   {:9.2f} MB/s, route {}\n", terminal.rate, terminal.route);
    std::fflush(stdout);

    const int port = freeTcpPort();
    auto agent = startAgent(binary, relay, dir, "agent", port);

    httpResult begun = httpCall(
        port, "POST", "/api/upload",
        fmt::format(R"({{"name":"payload.bin","size":{},"wireSize":{},"segments":{}}})", size, size, parts));
    if (begun.status != 201) throw std::runtime_error("begin failed: " + begun.body);
    const std::string code(boost::json::parse(begun.body).at("code").as_string());

    fs::create_directories(dir / "received");
    child receiver(
        {binary.string(), "receive", "--code", code, "--relay", relay.address, "--coordinator",
         relay.coordinator, "--key", (dir / "receiver.key").string(), "--out", (dir / "received").string()},
        dir, dir / "agent-receive.err");

    const auto start = clock_type::now();
    const size_t partSize = (size + parts - 1) / parts;
    std::vector<std::thread> uploads;
    std::vector<int> statuses(parts);
    for (size_t i = 0; i < parts; ++i) {
        uploads.emplace_back([&, i] {
            const size_t offset = i * partSize;
            const size_t length = offset >= size ? 0 : std::min(partSize, size - offset);
            statuses[i] = httpPutFile(port, fmt::format("/api/upload/{}?offset={}", code, offset), file,
                                      static_cast<off_t>(offset), length)
                              .status;
        });
    }
    for (auto& t : uploads) t.join();
    const double uploadSeconds = seconds(clock_type::now() - start);
    for (int status : statuses)
        if (status != 200) throw std::runtime_error(fmt::format("a part failed with {}", status));

    auto speed = receiver.value("SPEED_MBPS", std::chrono::seconds(3600));
    const int status = receiver.wait();
    const double wall = seconds(clock_type::now() - start);
    const long agentPeak = agent->vmHwmKiB();
    agent->stop();
    if (status != 0 || !speed)
        throw std::runtime_error(
            fmt::format("receive failed (status {}); see {}", status, (dir / "agent-receive.err").string()));
    const double rate = std::stod(*speed);
    fmt::print("upload into the agent:      {:9.2f} MB/s\n", static_cast<double>(size) / MiB / uploadSeconds);
    fmt::print("receive from the agent:     {:9.2f} MB/s  ({:.2f} of the terminal path), route {}\n", rate,
               rate / terminal.rate, receiver.value("ROUTE").value_or("?"));
    fmt::print("receive wall time from the first part: {:.2f} s ({:.2f} MB/s)\n", wall,
               static_cast<double>(size) / MiB / wall);
    fmt::print("peak RSS: agent {} KiB, receiver {} KiB\n", agentPeak, receiver.usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "agent_upload: %s\n", e.what());
        return 1;
    }
}
