// Kathleen Nichols' windowed maximum filter: the best, second and third best
// samples seen within the last window (here measured in round trips).
#pragma once

#include <cstdint>

namespace core::transport::tuic::congestion {

struct Sample {
  int64_t sample = 0;
  int64_t time = 0;
};

class WindowedFilter {
 public:
  WindowedFilter(int64_t window_length, int64_t zero_value, int64_t zero_time)
      : window_length_(window_length) {
    Reset(zero_value, zero_time);
  }

  void Update(int64_t new_sample, int64_t new_time) {
    Sample s{new_sample, new_time};
    if (estimates_[0].time == 0 || new_sample >= estimates_[0].sample ||
        new_time - estimates_[2].time > window_length_) {
      Reset(new_sample, new_time);
      return;
    }
    if (new_sample >= estimates_[1].sample) {
      estimates_[1] = s;
      estimates_[2] = s;
    } else if (new_sample >= estimates_[2].sample) {
      estimates_[2] = s;
    }
    if (new_time - estimates_[0].time > window_length_) {
      // The best expired: promote, and once more if the second did too.
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = s;
      if (new_time - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (estimates_[1].sample == estimates_[0].sample && new_time - estimates_[1].time > (window_length_ >> 2)) {
      // A quarter window without a better second: take a fresh one.
      estimates_[1] = s;
      estimates_[2] = s;
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample && new_time - estimates_[2].time > (window_length_ >> 1)) {
      estimates_[2] = s;
    }
  }

  void Reset(int64_t new_sample, int64_t new_time) {
    estimates_[0] = estimates_[1] = estimates_[2] = Sample{new_sample, new_time};
  }

  int64_t GetBest() const { return estimates_[0].sample; }
  int64_t GetSecondBest() const { return estimates_[1].sample; }
  int64_t GetThirdBest() const { return estimates_[2].sample; }
  void SetWindowLength(int64_t length) { window_length_ = length; }

 private:
  int64_t window_length_;
  Sample estimates_[3];
};

}  // namespace core::transport::tuic::congestion
