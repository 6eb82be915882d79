/*
 * Checks the reporting contract between an image reader and its caller, which share a
 * TProgressRec. InitProgress binds sender, abort flag and handler to the record and zeroes the
 * counters; ReportProgress then calls the handler and returns whether reading may go on. The tests
 * vary what is bound: no handler, a throwing handler, an abort flag, or an atomic request that a
 * report turns into the abort flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "imaging/contract/iereader.h"
#include "platform/core/classes.h"

namespace ie {
namespace {

// The handler captures this, so the Recorder must outlive the record it is bound to and must not
// be moved meanwhile.
struct Recorder {
  std::vector<int> Percents;
  std::vector<vcl::TObject*> Senders;
  TIEProgressEvent Handler() {
    return [this](vcl::TObject* Sender, int Percent) {
      Senders.push_back(Sender);
      Percents.push_back(Percent);
    };
  }
};

TEST(Progress, InitProgressBindsAndClearsCounters) {
  TProgressRec p;
  p.val = 5;
  p.tot = 9;
  p.per1 = 1.5;
  p.per2 = 2.5;
  vcl::TObject sender;
  bool aborting = false;
  Recorder r;
  InitProgress(p, &sender, &aborting, r.Handler());
  EXPECT_EQ(p.Sender, &sender);
  EXPECT_EQ(p.Aborting, &aborting);
  EXPECT_TRUE(p.OnProgress);
  EXPECT_EQ(p.val, 0);
  EXPECT_EQ(p.tot, 0);
  EXPECT_EQ(p.per1, 1.5);  // the factors are the reader's
  EXPECT_EQ(p.per2, 2.5);
}

TEST(Progress, ReportsEachValueOnce) {
  TProgressRec p;
  vcl::TObject sender;
  Recorder r;
  InitProgress(p, &sender, nullptr, r.Handler());
  int last = -1;
  // The comparison is with the previous value and not with a maximum: last starts at -1, so the
  // first 0 is reported, and the final 10 is reported again because 20 came between.
  for (int percent : {0, 0, 10, 10, 10, 20, 10}) EXPECT_TRUE(ReportProgress(p, percent, last));
  EXPECT_EQ(r.Percents, (std::vector<int>{0, 10, 20, 10}));
  EXPECT_EQ(last, 10);
  EXPECT_EQ(r.Senders.front(), &sender);
  // The form without a last value always reports.
  ReportProgress(p, 10);
  ReportProgress(p, 10);
  EXPECT_EQ(r.Percents.size(), 6u);
}

TEST(Progress, WithoutHandlerNothingIsCalled) {
  TProgressRec p;
  int last = -99;
  EXPECT_TRUE(ReportProgress(p, 50, last));
  EXPECT_EQ(last, -99);
}

TEST(Progress, HandlerExceptionsAreSwallowed) {
  TProgressRec p;
  int calls = 0;
  InitProgress(p, nullptr, nullptr, [&](vcl::TObject*, int) {
    ++calls;
    throw std::runtime_error("handler failed");
  });
  int last = -1;
  EXPECT_TRUE(ReportProgress(p, 1, last));
  EXPECT_TRUE(ReportProgress(p, 1, last));
  EXPECT_TRUE(ReportProgress(p, 2, last));
  // Three reports but two calls: last took the value 1 although the handler threw, so the second
  // report of 1 was skipped.
  EXPECT_EQ(calls, 2);
}

TEST(Progress, AbortFlagStopsTheReader) {
  TProgressRec p;
  bool aborting = false;
  Recorder r;
  InitProgress(p, nullptr, &aborting, r.Handler());
  EXPECT_TRUE(ReportProgress(p, 10));
  aborting = true;
  EXPECT_FALSE(ReportProgress(p, 20));
  EXPECT_EQ(r.Percents, (std::vector<int>{10, 20}));  // the report is still made
  // A record with only the abort flag, as used where no reports are wanted.
  TProgressRec quiet;
  quiet.Aborting = &aborting;
  EXPECT_FALSE(ReportProgress(quiet, 30));
}

// Another thread asks through the request; the reader's own report sets the flag.
TEST(Progress, AbortRequestBecomesTheAbortFlagAtTheNextReport) {
  TProgressRec p;
  bool aborting = false;
  std::atomic<bool> request = false;
  InitProgress(p, nullptr, &aborting, nullptr);
  p.AbortRequest = &request;
  EXPECT_TRUE(ReportProgress(p, 10));
  request = true;
  EXPECT_FALSE(aborting);
  EXPECT_FALSE(ReportProgress(p, 20));
  EXPECT_TRUE(aborting);
}

}  // namespace
}  // namespace ie
