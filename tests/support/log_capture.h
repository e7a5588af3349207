// What the SDK logs while a piece of a test runs: its log lines go to the
// standard output, which is captured for the run and handed back as text.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "sdk/log.h"

namespace lumora::test {

// The standard output written while fn runs, at the log mask in force.
inline std::string logged_while(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// The same with the log mask at `mask` while fn runs, as it was after.
inline std::string logged_while(unsigned mask, const std::function<void()>& fn) {
  unsigned saved = log_mask.exchange(mask);
  std::string out = logged_while(fn);
  log_mask = saved;
  return out;
}

// Occurrences of `what` in `text` (log lines).
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace lumora::test
