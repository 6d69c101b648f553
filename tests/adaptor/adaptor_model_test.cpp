// adaptor_model_test.cpp - random sequences of reads, writes and seeks
// through an adaptor instance, in plain mode and ring mode, over IO access
// boundaries {1, 2, 512, 4096} and mem access boundaries {1, 64, 4096},
// checked after every step against a plain byte array that models the file.
// A second suite fails the k-th Read or Write of the IO provider and checks
// that the failure is reported and that nothing outside its range suffers.
//
// The seeds are a fixed list; KVX_ADAPTOR_SEEDS=N runs N more (from 1000 on).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "adaptor/adaptor_test.h"

namespace adaptortest {
namespace {

const wchar_t kWriteOnlyWrite[] =
    L"KVX: DB-Write may fail as file is write only! Make IOP r/w or seek&write only to IO "
    L"boundaries.\n";
const wchar_t kWriteOnlySeek[] =
    L"KVX: DB-Seek may fail as file is write only! Make IOP r/w or seek&write only to IO "
    L"boundaries.\n";

std::vector<uint64_t> Seeds() {
  std::vector<uint64_t> seeds = {1, 2, 3, 5, 8, 13, 21, 34};
  if (const char* more = std::getenv("KVX_ADAPTOR_SEEDS")) {
    const long n = std::strtol(more, nullptr, 10);
    for (long i = 0; i < n; ++i) seeds.push_back(1000 + static_cast<uint64_t>(i));
  }
  return seeds;
}

struct Combo {
  uint32_t ioBoundary;
  uint32_t memBoundary;
  uint32_t ringMode;
  uint32_t flags;
};

std::string Name(const Combo& c) {
  std::ostringstream s;
  s << (c.ringMode ? "Ring" : "Plain") << ((c.flags & KVX_RD) ? "Rd" : "")
    << ((c.flags & KVX_WR) ? "Wr" : "") << "_io" << c.ioBoundary << "_mem" << c.memBoundary;
  return s.str();
}

std::vector<Combo> AllCombos() {
  std::vector<Combo> out;
  for (uint32_t io : {1u, 2u, 512u, 4096u})
    for (uint32_t mem : {1u, 64u, 4096u})
      for (uint32_t ring : {0u, 1u})
        for (uint32_t flags : {KVX_RD | KVX_WR, KVX_WR, KVX_RD})
          out.push_back({io, mem, ring, flags});
  return out;
}

// memcmp, for any pointers when there is nothing to compare.
bool SameBytes(const uint8_t* a, const uint8_t* b, int64_t n) {
  return n == 0 || std::memcmp(a, b, static_cast<size_t>(n)) == 0;
}

int64_t RoundUpTo(int64_t v, int64_t m) { return (v + m - 1) / m * m; }
int64_t RoundDownTo(int64_t v, int64_t m) { return v / m * m; }

// One run: an adaptor instance over a memio file, the model of the file and
// of the position, and the random source of the operations.
class ModelRun {
 public:
  ModelRun(const Combo& c, uint64_t seed, uint32_t failDataCall)
      : c_(c),
        rng_(seed * 0x9E3779B97F4A7C15ull ^
             (c.ioBoundary * 131 + c.memBoundary * 7 + c.ringMode * 3 + c.flags)) {
    file_.ioBoundary = c.ioBoundary;
    file_.memBoundary = c.memBoundary;
    const int64_t block = std::max<int64_t>(c.ioBoundary, 512);
    const int64_t size = Pick(0, 3) == 0 ? 0 : Pick(1, 6 * block);
    file_.bytes.resize(static_cast<size_t>(size));
    FillRandom(file_.bytes.data(), static_cast<uint32_t>(size));
    model_ = file_.bytes;
    maybe_.assign(model_.size(), false);
    knownEnd_ = upperEnd_ = initialSize_ = size;
    file_.failDataCall = failDataCall;
  }

  // Runs `steps` operations and the close; returns the number of Read and
  // Write calls the IO provider saw.
  uint32_t Go(int steps) {
    const IoProvider* record = nullptr;
    const int32_t n =
        kvx::DbOpen(c_.ringMode, c_.flags, &provider_, memio::InstOf(&file_), &record);
    EXPECT_GT(n, 0);
    if (n <= 0) return 0;
    n_ = static_cast<uint32_t>(n);
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
      SCOPED_TRACE(::testing::Message() << "step " << step);
      Step();
      if (::testing::Test::HasFailure()) break;
    }
    Close();
    return file_.dataCalls;
  }

 private:
  int64_t Pick(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  int64_t Block() const { return c_.ioBoundary; }
  bool Faulting() const { return file_.failDataCall != 0; }

  // A request length: small, around a block, whole blocks, or large.
  uint32_t PickLength() {
    const int64_t unit = std::max<int64_t>(c_.ioBoundary, c_.memBoundary);
    switch (Pick(0, 5)) {
      case 0:
        return static_cast<uint32_t>(Pick(1, 16));
      case 1:
        return static_cast<uint32_t>(Pick(1, 3 * Block() + 3));
      case 2:
        return static_cast<uint32_t>(Block() * Pick(1, 4));
      case 3:
        return static_cast<uint32_t>(unit * Pick(1, 3));
      case 4:
        return static_cast<uint32_t>(Pick(1, 20000));
      default:
        return static_cast<uint32_t>(Pick(1, 700));
    }
  }
  // Memory for a request: on the mem access boundary half of the time.
  uint8_t* PickMemory(uint32_t length) {
    const size_t room = kPool - length;
    size_t offset = static_cast<size_t>(Pick(0, static_cast<int64_t>(room)));
    if (Pick(0, 1) == 0) offset = offset / c_.memBoundary * c_.memBoundary;
    return memory_.At(offset);
  }
  // A position around the file: anywhere, on a block, at or near the end.
  int64_t PickPosition() {
    const int64_t end = static_cast<int64_t>(model_.size());
    switch (Pick(0, 4)) {
      case 0:
        return end;
      case 1:
        return RoundDownTo(Pick(0, end + 2 * Block()), Block());
      case 2:
        return std::max<int64_t>(0, end - Pick(0, 2 * Block()));
      default:
        return Pick(0, end + 3 * Block());
    }
  }

  uint8_t ModelByte(int64_t i) const {
    return i < static_cast<int64_t>(model_.size()) ? model_[static_cast<size_t>(i)] : 0;
  }
  bool Maybe(int64_t i) const {
    return i < static_cast<int64_t>(maybe_.size()) && maybe_[static_cast<size_t>(i)];
  }
  void MarkMaybe(int64_t from, int64_t to) {
    if (from < 0) from = 0;
    if (to > static_cast<int64_t>(maybe_.size())) {
      maybe_.resize(static_cast<size_t>(to), false);
      model_.resize(static_cast<size_t>(to), 0);
    }
    for (int64_t i = from; i < to; ++i) maybe_[static_cast<size_t>(i)] = true;
    anyMaybe_ = anyMaybe_ || from < to;
  }

  void Step() {
    const bool writes = (c_.flags & KVX_WR) != 0;
    const int64_t what = Pick(0, 19);
    const uint32_t faultsBefore = file_.injectedFired ? 1 : 0;
    const size_t linesBefore = log_.lines.size();
    const int64_t ioBefore = file_.position;
    int64_t touchedFrom = pos_, touchedTo = pos_;
    int32_t result = 0;
    bool isWrite = false;
    if (what < 8 && writes) {
      isWrite = true;
      const uint32_t length = PickLength();
      uint8_t* source = PickMemory(length);
      FillRandom(source, length);
      result = kvx::DbWrite(n_, source, length);
      touchedTo = pos_ + length;
      if (result == 0) {
        if (model_.size() < static_cast<size_t>(pos_ + length)) {
          model_.resize(static_cast<size_t>(pos_ + length), 0);
          maybe_.resize(model_.size(), false);
        }
        std::memcpy(model_.data() + pos_, source, length);
        std::fill(maybe_.begin() + pos_, maybe_.begin() + pos_ + length, false);
        pos_ += length;
        knownEnd_ = std::max(knownEnd_, pos_);
        written_.push_back({pos_ - length, pos_});
        upperEnd_ = std::max(upperEnd_, pos_);
      } else {
        ExpectFault(result, faultsBefore);
        MarkMaybe(pos_, pos_ + length);
        upperEnd_ = std::max(upperEnd_, pos_ + length);
      }
    } else if (what < 15) {
      const uint32_t length = PickLength();
      uint8_t* out = PickMemory(length);
      std::memset(out, 0xCD, length);
      result = kvx::DbRead(n_, out, length);
      const int64_t phys = file_.size();
      if (result == KVX_ERR_EOF) {
        EXPECT_GE(pos_, phys) << "-11 before the end of the file";
      } else if (result != 0) {
        ExpectFault(result, faultsBefore);
      } else {
        EXPECT_LT(pos_, phys) << "read at or past the end did not fail";
        const int64_t inModel =
            std::clamp<int64_t>(static_cast<int64_t>(model_.size()) - pos_, 0, length);
        const bool same =
            !anyMaybe_ &&
            SameBytes(out, model_.data() + std::min<int64_t>(pos_, model_.size()), inModel) &&
            std::all_of(out + inModel, out + length, [](uint8_t b) { return b == 0; });
        for (uint32_t i = 0; i < length && !same; ++i) {
          if (Maybe(pos_ + i)) continue;
          if (out[i] != ModelByte(pos_ + i)) {
            ADD_FAILURE() << "read of " << length << " at " << pos_ << ": byte " << pos_ + i
                          << " is " << int{out[i]} << ", the file has " << int{ModelByte(pos_ + i)};
            break;
          }
        }
        pos_ += length;
      }
    } else if (what < 19) {
      const int64_t target = PickPosition();
      result = kvx::DbSeek(n_, static_cast<uint32_t>(target), static_cast<int32_t>(target >> 32));
      touchedFrom = touchedTo = target;
      if ((c_.flags & KVX_RD) != 0) {
        const int64_t phys = file_.size();
        if (result == 0) {
          EXPECT_LE(target, phys);
          pos_ = target;
        } else if (result == KVX_ERR_FAILED && target > phys) {
          pos_ = phys;
        } else {
          ExpectFault(result, faultsBefore);
        }
      } else if (result == 0) {
        pos_ = target;
      } else {
        ExpectFault(result, faultsBefore);
      }
    }
    // The position, as the FORMAT provider would ask for it.
    uint32_t low = 0;
    int32_t high = 0;
    const int32_t got = kvx::DbGetPosition(n_, &low, &high);
    EXPECT_EQ(got, 0);
    const int64_t reported =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
    if (c_.ringMode != 0 && (c_.flags & KVX_RD) == 0) {
      EXPECT_EQ(reported, file_.position) << "ring mode without Rd reports the IO position";
      EXPECT_EQ(kvx::adaptors[n_ - 1].position, pos_);
    } else {
      EXPECT_EQ(reported, pos_);
    }
    if (c_.ringMode != 0) {
      EXPECT_EQ(file_.position, ioBefore) << "ring mode puts the IO position back";
    }
    EXPECT_EQ(file_.violations, 0u);

    // A plain-mode prefetch that failed gave zeros for the rest of its block:
    // reported at level 2, the blocks around the operation may differ.
    bool warned = false;
    for (size_t i = linesBefore; i < log_.lines.size(); ++i) {
      const auto& l = log_.lines[i];
      if (l.text == kWriteOnlyWrite || l.text == kWriteOnlySeek) {
        warned = true;
        EXPECT_EQ(l.level, 2);
      } else {
        ADD_FAILURE() << "unexpected message";
      }
    }
    if (warned) {
      EXPECT_TRUE(Faulting()) << "a readable file gave a write-only warning";
      MarkMaybe(RoundDownTo(std::min(touchedFrom, pos_), Block()),
                RoundUpTo(std::max(touchedTo, pos_), Block()) + Block());
    }
    if (isWrite && result == 0 && file_.injectedFired && !faultsBefore &&
        file_.injectedOp == memio::kWrite && !warned) {
      ADD_FAILURE() << "a failed IO write was reported as success";
    }
    // Ring mode writes at once: the file is the model all the time.
    if (c_.ringMode != 0 && !Faulting()) CompareFile(false);
  }

  // A failure result is acceptable only as the injected fault of this step.
  void ExpectFault(int32_t result, uint32_t faultsBefore) {
    EXPECT_TRUE(Faulting() && file_.injectedFired && faultsBefore == 0)
        << "unexpected failure " << result;
    EXPECT_EQ(result, memio::kInjected);
  }

  void Close() {
    const bool faultedBefore = file_.injectedFired;
    const int32_t result = kvx::DbClose(n_);
    if (result != 0) {
      EXPECT_TRUE(Faulting() && !faultedBefore && file_.injectedFired) << "close failed";
      EXPECT_EQ(result, memio::kInjected);
      // The pending block was lost, and reported.
      const int64_t lost = RoundDownTo(pos_, Block());
      MarkMaybe(lost, lost + Block());
      // What reached the file: every write's bytes outside the lost block.
      knownEnd_ = initialSize_;
      for (const auto& w : written_) {
        const int64_t end = w.second <= lost || w.first >= lost + Block() ? w.second
                            : w.first < lost                              ? lost
                                                                          : 0;
        knownEnd_ = std::max(knownEnd_, end);
      }
    }
    CompareFile(true);
  }

  // The file holds the model's bytes, then zeros up to the next block.
  void CompareFile(bool closed) {
    const int64_t size = static_cast<int64_t>(model_.size());
    const int64_t phys = file_.size();
    if (closed || c_.ringMode != 0) {
      EXPECT_GE(phys, knownEnd_) << "the file is shorter than what was written";
      EXPECT_LE(phys, RoundUpTo(upperEnd_, Block()))
          << "the file grew past the block of its last byte";
    }
    const int64_t common = std::min(phys, size);
    bool same = !anyMaybe_ && SameBytes(file_.bytes.data(), model_.data(), common) &&
                std::all_of(file_.bytes.begin() + common, file_.bytes.end(),
                            [](uint8_t b) { return b == 0; });
    if (same) return;
    for (int64_t i = 0; i < phys; ++i) {
      if (Maybe(i)) continue;
      if (file_.bytes[static_cast<size_t>(i)] != ModelByte(i)) {
        ADD_FAILURE() << "file byte " << i << " is " << int{file_.bytes[static_cast<size_t>(i)]}
                      << ", expected " << int{ModelByte(i)} << " (size " << phys << ", model "
                      << size << ")";
        return;
      }
    }
  }

  // Random bytes, eight from each draw.
  void FillRandom(uint8_t* p, uint32_t length) {
    for (uint32_t i = 0; i < length; i += 8) {
      const uint64_t v = rng_();
      std::memcpy(p + i, &v, std::min<uint32_t>(8, length - i));
    }
  }

  static constexpr size_t kPool = 1 << 16;
  const Combo c_;
  std::mt19937_64 rng_;
  memio::File file_;
  IoProvider provider_ = memio::MakeProvider();
  AlignedMemory memory_{kPool};
  memio::LogCapture log_;
  std::vector<uint8_t> model_;
  std::vector<bool> maybe_;  // bytes a reported failure left undefined
  bool anyMaybe_ = false;
  int64_t pos_ = 0;
  uint32_t n_ = 0;
  int64_t knownEnd_ = 0;  // the file is at least this long: written or there from the start
  int64_t upperEnd_ = 0;  // no access reached further
  int64_t initialSize_ = 0;
  std::vector<std::pair<int64_t, int64_t>> written_;  // successful writes
};

class AdaptorModel : public ::testing::TestWithParam<Combo> {};

TEST_P(AdaptorModel, RandomAccessesMatchAPlainFile) {
  for (const uint64_t seed : Seeds()) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    ModelRun(GetParam(), seed, 0).Go(300);
    if (HasFailure()) return;
  }
}

// Every Read or Write of a shorter run fails in turn.
TEST_P(AdaptorModel, AFailedCallIsReportedAndHarmsNothingElse) {
  std::vector<uint64_t> seeds = {77, 78, 79};
  for (const uint64_t extra : Seeds())
    if (extra >= 1000) seeds.push_back(extra);
  for (const uint64_t seed : seeds) {
    const uint32_t calls = ModelRun(GetParam(), seed, 0).Go(60);
    ASSERT_FALSE(HasFailure()) << "seed " << seed;
    for (uint32_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << ", failing call " << k << " of " << calls);
      ModelRun(GetParam(), seed, k).Go(60);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, AdaptorModel, ::testing::ValuesIn(AllCombos()),
                         [](const ::testing::TestParamInfo<Combo>& info) {
                           return Name(info.param);
                         });

}  // namespace
}  // namespace adaptortest
