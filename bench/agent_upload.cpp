// The website's sending path on loopback: a file uploaded into `moravine agent` through its
// HTTP API in parallel parts while `moravine receive` fetches it from the agent, beside the
// terminal `send` -> `receive` rate measured in the same run.
//
//   agent_upload [--moravine PATH] [--mib N] [--parts N] [--rounds N] [--dir FOLDER]
//
// Defaults: the moravine binary beside this build, 1024 MiB, 8 parts, 3 rounds, a fresh
// folder under /tmp. Each round runs the terminal path, then the agent's. Prints per round
// and as the median of the rounds the upload's MB/s (1 MB = 1,048,576 bytes; from the first
// part's start to the last part's reply), the receiver's own MB/s and its ratio to the
// terminal path of the same round, the CPU seconds per GiB of each process (the sender or
// agent while the receiver ran, the receiver's whole run), and the agent's peak RSS (VmHWM).

#include "bench/bench_support.hpp"

#include <boost/json/parse.hpp>

namespace {

using namespace bench;

int run(int argc, char** argv) {
    const fs::path binary = option(argc, argv, "moravine", defaultBinary().string());
    const size_t mib = std::stoul(option(argc, argv, "mib", "1024"));
    const size_t parts = std::max<size_t>(1, std::stoul(option(argc, argv, "parts", "8")));
    const int rounds = std::max(1, std::stoi(option(argc, argv, "rounds", "3")));
    scratchFolder scratch(argc, argv, "agent-upload");
    const fs::path dir = scratch.path;
    const fs::path file = dir / "payload.bin";
    const size_t size = mib << 20;
    fmt::print("file: {} MiB of random bytes in {}, {} parts\n", mib, dir.string(), parts);
    writeRandomFile(file, size);

    relayChild relay(binary, dir);
    const double gib = static_cast<double>(size) / MiB / 1024.0;
    std::vector<double> uploadRates, agentRates, ratios, terminalRates, agentCpu, receiverCpu,
        terminalSendCpu, terminalReceiveCpu;
    long agentPeak = 0;
    long receiverPeak = 0;
    std::string route = "?";
    for (int round = 0; round < rounds; ++round) {
        const terminalResult terminal = terminalTransfer(binary, relay, file, dir);

        const int port = freeTcpPort();
        auto agent = startAgent(binary, relay, dir, fmt::format("agent{}", round), port);

        httpResult begun =
            httpCall(port, "POST", "/api/upload",
                     fmt::format(R"({{"name":"payload.bin","size":{},"wireSize":{},"segments":{}}})", size,
                                 size, parts));
        if (begun.status != 201) throw std::runtime_error("begin failed: " + begun.body);
        const std::string code(boost::json::parse(begun.body).at("code").as_string());

        fs::create_directories(dir / "received");
        const double agentBefore = agent->cpuSeconds();
        child receiver({binary.string(), "receive", "--code", code, "--relay", relay.address, "--coordinator",
                        relay.coordinator, "--key", (dir / "receiver.key").string(), "--out",
                        (dir / "received").string()},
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
        const double agentSpent = agent->cpuSeconds() - agentBefore;
        agentPeak = agent->vmHwmKiB();
        agent->stop();
        if (status != 0 || !speed)
            throw std::runtime_error(fmt::format("receive failed (status {}); see {}", status,
                                                 (dir / "agent-receive.err").string()));
        route = receiver.value("ROUTE").value_or("?");
        receiverPeak = receiver.usage.ru_maxrss;
        fs::remove_all(dir / "received");
        fs::remove_all(dir / fmt::format("agent{}", round));

        uploadRates.push_back(static_cast<double>(size) / MiB / uploadSeconds);
        agentRates.push_back(std::stod(*speed));
        terminalRates.push_back(terminal.rate);
        ratios.push_back(agentRates.back() / terminal.rate);
        agentCpu.push_back(agentSpent / gib);
        receiverCpu.push_back(receiver.usedCpuSeconds() / gib);
        terminalSendCpu.push_back(terminal.senderCpu / gib);
        terminalReceiveCpu.push_back(terminal.receiverCpu / gib);
        fmt::print(
            "round {}: terminal {:8.2f} MB/s (CPU-s/GiB send {:.2f}, receive {:.2f});  upload {:8.2f} MB/s, "
            "receive from the agent {:8.2f} MB/s = {:.2f} of the terminal (CPU-s/GiB agent {:.2f}, "
            "receive {:.2f})\n",
            round + 1, terminal.rate, terminalSendCpu.back(), terminalReceiveCpu.back(), uploadRates.back(),
            agentRates.back(), ratios.back(), agentCpu.back(), receiverCpu.back());
        std::fflush(stdout);
    }
    fmt::print("median of {} rounds:\n", rounds);
    fmt::print("terminal send -> receive:   {:9.2f} MB/s  CPU-s/GiB: send {:.2f}, receive {:.2f}\n",
               median(terminalRates), median(terminalSendCpu), median(terminalReceiveCpu));
    fmt::print("upload into the agent:      {:9.2f} MB/s\n", median(uploadRates));
    fmt::print("receive from the agent:     {:9.2f} MB/s  ({:.2f} of the terminal path), route {}\n",
               median(agentRates), median(ratios), route);
    fmt::print("  CPU-s/GiB: agent (upload and serving) {:.2f}, receiver {:.2f}\n", median(agentCpu),
               median(receiverCpu));
    fmt::print("peak RSS: agent {} KiB, receiver {} KiB\n", agentPeak, receiverPeak);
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
