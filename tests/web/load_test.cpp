// Fifty connections keep the service busy on the list and on image bytes for
// ten seconds while a batch of compressions runs: nothing may fail and no
// event may be lost. Loopback only; ends by itself. Prints the throughput and
// the 99th-percentile latency.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sample_images.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kConnections = 50;
constexpr auto kDuration = 10s;
// At 0.2 s of sleep each, 150 images make 30 s of work, so the batch lasts past kDuration as long
// as no more than three compressions run at once. Keep that in mind when changing any of these
// numbers.
constexpr int kImages = 150;

// A reply with a status other than 200 adds both a latency and an error; a call that throws adds
// an error only.
struct LoadResult {
    std::vector<double> latenciesMs;
    int errors = 0;
};

// One keep-alive connection asking in turn for the list and for an image,
// connecting again whenever the service closes it.
LoadResult Hammer(int port, const std::vector<std::string>& ids, int seed, std::chrono::steady_clock::time_point end) {
    LoadResult result;
    // The seed staggers the connections: even ones begin with the list, odd ones with an image.
    // Seed 5 asks for the original of ids[2], then the list, then ids[3]. ids must not be empty,
    // as its size is the divisor.
    std::size_t turn = static_cast<std::size_t>(seed);
    while (std::chrono::steady_clock::now() < end) {
        try {
            // However long the load lasts, a reply that never comes ends the
            // connection soon after it.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // A connection opened at the start is given about 40 s, one reopened after eight
            // seconds about 32 s.
            testing_support::HttpConnection connection(port, left + 30s);
            // The clock is read only between calls, so a request begun just before the end still
            // finishes and is counted.
            while (std::chrono::steady_clock::now() < end) {
                const std::string target =
                    turn % 2 == 0 ? std::string("/images") : "/image/" + ids[turn / 2 % ids.size()] + "/original";
                ++turn;
                const auto start = std::chrono::steady_clock::now();
                const testing_support::HttpReply reply = connection.Call({"GET", target, {}, {}});
                result.latenciesMs.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                if (reply.status != 200) ++result.errors;
                // Leaves the inner loop only: the outer one connects again, and turn goes on from
                // where it was. A close after a complete reply is no error.
                if (!connection.KeptAlive()) break;
            }
        } catch (const std::exception&) {
            ++result.errors;
        }
    }
    return result;
}

TEST(Load, ManyBusyConnectionsDuringACompressionBatch) {
    const testing_support::TempDir images, cache;
    testing_support::FakeTools tools;
    // Each compression takes a while, so the batch outlasts the load.
    const testing_support::PaddedImage sample = testing_support::PaddedPng(40000);
    const std::string keep = std::to_string(sample.valid);
    tools.AddShrinking(sample.valid);
    tools.Add("pngquant-mod",
              "sleep 0.2; head -c " + keep + " \"$1\" > \"$1.part\" && mv \"$1.part\" \"${2#--output=}\"");
    const std::string& png = sample.bytes;
    for (int i = 0; i < kImages; ++i)
        testing_support::WriteFile(images / ("img" + std::to_string(1000 + i) + ".png"), png);

    const int port = testing_support::FreePort();
    testing_support::ChildProcess velk({VELK_BINARY, "-port", std::to_string(port), "-binDir",
                                        tools.Dir().Path().string(), "-cacheDir", cache.Path().string()},
                                       {{"velk_debug", std::nullopt}});
    ASSERT_TRUE(testing_support::WaitUntilServing(port, 10s)) << velk.Stderr();

    // Connected before any image is included, because the events begin with the include and each
    // image's start must be heard.
    testing_support::WsClient events(port);
    // The listener thread fills heard and listenerFailure without a lock, so the test reads them
    // only after joining it.
    std::map<std::string, std::vector<std::string>> heard;
    std::string listenerFailure;
    std::thread listener([&] {
        int ends = 0;
        try {
            while (ends < kImages) {
                const json event = json::parse(events.Read());
                heard[event["id"]].push_back(event["event"]);
                // Whatever is not a start counts as an end, so a failed compression cannot keep
                // the loop waiting; the check of calls[1] reports it later.
                if (event["event"] != "COMPRESS_START") ++ends;
            }
        } catch (const std::exception& failure) {
            // A read past its deadline, or what is not an event.
            listenerFailure = failure.what();
        }
    });

    const json files = json::parse(
        testing_support::Post(port, "/include", json{{"paths", {images.Path().string()}}}.dump()).body)["files"];
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kImages));
    std::vector<std::string> ids;
    for (const auto& file : files) ids.push_back(file["id"]);

    const auto end = std::chrono::steady_clock::now() + kDuration;
    // Sized before the threads start: each writes only its own element, and the vector never moves
    // while they run.
    std::vector<LoadResult> results(kConnections);
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
        // c is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them.
        clients.emplace_back([&, c] { results[static_cast<std::size_t>(c)] = Hammer(port, ids, c, end); });
    }
    for (auto& client : clients) client.join();
    listener.join();

    std::vector<double> latencies;
    int errors = 0;
    for (const auto& result : results) {
        latencies.insert(latencies.end(), result.latenciesMs.begin(), result.latenciesMs.end());
        errors += result.errors;
    }
    std::sort(latencies.begin(), latencies.end());
    // The percentiles below index into this vector, so it must hold something.
    ASSERT_FALSE(latencies.empty());
    const double seconds = std::chrono::duration<double>(kDuration).count();
    // The percentiles rely on the sort above: of 1000 latencies, p99 is element 990. The rate
    // divides by the planned ten seconds, not by measured time.
    std::printf("load: %zu requests in %.0f s over %d connections: %.0f requests/s, p50 %.2f ms, p99 %.2f ms\n",
                latencies.size(), seconds, kConnections, static_cast<double>(latencies.size()) / seconds,
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
    EXPECT_EQ(errors, 0);
    // Comes before the checks on heard, since a listener that stopped early leaves the map
    // incomplete and its message tells why.
    ASSERT_EQ(listenerFailure, "");
    ASSERT_EQ(heard.size(), static_cast<std::size_t>(kImages));
    for (const auto& [id, calls] : heard) {
        // Exactly two events per image: fewer means one was lost, more that one came twice. It
        // also guards the two indexes below.
        ASSERT_EQ(calls.size(), 2u) << id;
        EXPECT_EQ(calls[0], "COMPRESS_START");
        EXPECT_EQ(calls[1], "COMPRESS_SUCCESS");
    }
}

}  // namespace
