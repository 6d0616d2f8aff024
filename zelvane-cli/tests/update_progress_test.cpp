// The download progress bar's rendering.
#include <gtest/gtest.h>

#include "update/progress.hpp"

namespace update = zelvane_cli::update;
using namespace std::chrono;

// Pins down the text of the download bar: render_progress turns elapsed time, bytes done, total
// and message into one line, and ProgressBar decides when such a line reaches its stream.
TEST(UpdateProgress, RendersTheTemplate) {
  struct Case {
    update::ProgressState state;
    const char* line;
  };
  // The bar has 40 cells: 1024 of 2048 bytes fills 20, and at 5 s elapsed leaves 5 s. Remaining
  // time is cut to its largest unit: 29900 bytes at 100 a second is 299 s, shown as 4m. A total of
  // 0 gives an empty bar and 0s.
  const Case cases[] = {
      {{seconds(0), 0, 2048, ""}, "[00:00:00] [>---------------------------------------] 0 B/2.00 KiB (0s)"},
      {{seconds(5), 1024, 2048, ""}, "[00:00:05] [====================>-------------------] 1.00 KiB/2.00 KiB (5s)"},
      {{seconds(3725), 3 * 1024 * 1024, 3 * 1024 * 1024, "done"},
       "[01:02:05] [========================================] 3.00 MiB/3.00 MiB (0s) done"},
      {{seconds(1), 100, 300 * 100, ""}, "[00:00:01] [>---------------------------------------] 100 B/29.30 KiB (4m)"},
      {{seconds(1), 100, 4000 * 100, ""},
       "[00:00:01] [>---------------------------------------] 100 B/390.62 KiB (1h)"},
      {{seconds(0), 512, 0, ""}, "[00:00:00] [>---------------------------------------] 512 B/0 B (0s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(update::render_progress(c.state), c.line);
}

TEST(UpdateProgress, OffATerminalOnlyTheFinalStateIsDrawn) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  {
    // The bar lives in its own block so that it is gone before the stream is read and closed.
    update::ProgressBar bar(stream, false, 30);
    bar.update(10);
    bar.update(30);
    bar.finish();
  }
  // Switching a stream from writing to reading needs a reposition in between.
  std::rewind(stream);
  char buffer[512] = {};
  const auto n = std::fread(buffer, 1, sizeof buffer - 1, stream);
  std::fclose(stream);
  EXPECT_EQ(std::string(buffer, n), "[00:00:00] [========================================] 30 B/30 B (0s)\n");
}
