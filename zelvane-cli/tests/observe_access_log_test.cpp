// The access log's lines and its queue: server text escaped as JSON requires,
// and a disk that takes nothing (a full pipe) neither blocks the writers nor
// grows the queue past its bound; the lines that did not fit are counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "zelvane_cli/observe/access_log.hpp"

namespace {
using namespace std::chrono_literals;
using dravik_lib::client::ConnectionEnd;
using dravik_lib::client::ConnectionResult;
using zelvane_cli::observe::AccessLog;

ConnectionEnd sample_end() {
  ConnectionEnd end;
  end.id = "243a9246-a46c-472c-9bd4-c769d22d5b9b";
  end.finished = std::chrono::system_clock::time_point(std::chrono::seconds(1798895715));  // 2027-01-02T13:15:15Z
  end.started = end.finished - 1500ms;
  end.duration = 1500ms;
  end.bytes_in = 12;
  end.bytes_out = 345;
  return end;
}

TEST(ObserveAccessLog, LinesHoldExactlyTheFieldsAndEscapeServerText) {
  auto ok = sample_end();
  EXPECT_EQ(AccessLog::line("web", "app.example", ok),
            R"({"ts":"2027-01-02T13:15:15Z","tunnel":"web","domain":"app.example",)"
            R"("id":"243a9246-a46c-472c-9bd4-c769d22d5b9b","duration_ms":1500,"bytes_in":12,"bytes_out":345,)"
            R"("result":"ok"})");
  auto failed = sample_end();
  failed.result = ConnectionResult::tunnel_error;
  failed.error = std::string("server said \"no\"\n\x1b[2J\\ and \xff\xfe bytes");
  const auto text = AccessLog::line("web", "app.example", failed);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["result"], "tunnel_error");
  EXPECT_EQ(parsed["error"], "server said \"no\"\n\x1b[2J\\ and \xef\xbf\xbd\xef\xbf\xbd bytes");
}

TEST(ObserveAccessLog, AStalledDiskDropsAndCountsLinesInsteadOfBlocking) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Fill the pipe so that the log's own writes block.
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(4096, 'f');
  std::size_t filled = 0;
  while (::write(ends[1], chunk.data(), chunk.size()) > 0) filled += chunk.size();
  prometheus::Counter dropped;
  constexpr std::size_t k_bound = 4;
  auto log = AccessLog::open("/proc/self/fd/" + std::to_string(ends[1]), &dropped, k_bound);
  ASSERT_TRUE(log.has_value()) << log.error();

  constexpr int k_lines = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < k_lines; ++i) (*log)->write("web", "app.example", sample_end());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // At most one batch is in the writer's hands and `k_bound` lines wait.
  EXPECT_GE(dropped.Value(), k_lines - 2 * k_bound);

  // The disk comes back: everything kept is written, whole lines only.
  std::string drained;
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const auto n = ::read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      drained.append(buffer, static_cast<std::size_t>(n));
    }
  });
  (*log)->flush();
  log->reset();
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  const std::string lines = drained.substr(filled);
  const auto kept = static_cast<double>(std::count(lines.begin(), lines.end(), '\n'));
  EXPECT_EQ(kept + dropped.Value(), k_lines);
  EXPECT_GE(kept, 1);
}

}  // namespace
