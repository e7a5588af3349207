// liblumora.so exports exactly the functions of the public headers: four in
// C++ (lumora.h) and every function lumora_c.h declares.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> defined_dynamic_symbols(const std::string& path) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only --format=posix -C '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    // posix format: "NAME TYPE VALUE SIZE"; demangled names contain spaces,
    // so cut at the type letter that follows the closing parenthesis.
    auto end = s.rfind(')');
    names.insert(end == std::string::npos ? s.substr(0, s.find(' ')) : s.substr(0, end + 1));
  }
  pclose(p);
  return names;
}

// The functions the C header declares ("LUMORA_C_EXPORT ... lumora_x(").
std::set<std::string> declared_c_functions(const std::string& header) {
  std::ifstream in(header);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  std::set<std::string> names;
  std::regex decl(R"(LUMORA_C_EXPORT[^;(]*\b(lumora_[a-z_0-9]+)\s*\()");
  for (std::sregex_iterator it(all.begin(), all.end(), decl), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

TEST(SharedLibrary, ExportsExactlyThePublicFunctions) {
  std::set<std::string> expected = declared_c_functions(LUMORA_C_HEADER);
  ASSERT_GT(expected.size(), 10u) << "the header's declarations were not found";
  for (const char* name : {"lumora_init", "lumora_get_stats", "lumora_set_option", "lumora_set_log_callback"})
    EXPECT_EQ(expected.count(name), 1u) << name;
  expected.insert({
      "Lumora::init()",
      "Lumora::release()",
      "Lumora::playurl_rewrite(char const*, char*, unsigned int)",
      "Lumora::get_flux(unsigned long long&, unsigned long long&)",
  });
  EXPECT_EQ(defined_dynamic_symbols(LIBLUMORA_PATH), expected);
}

TEST(SharedLibrary, LoadsAndRewritesThroughTheExports) {
  void* lib = dlopen(LIBLUMORA_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using InitFn = void (*)();
  using RewriteFn = int (*)(const char*, char*, unsigned int);
  using FluxFn = void (*)(unsigned long long&, unsigned long long&);
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "_ZN6Lumora4initEv"));
  auto rewrite = reinterpret_cast<RewriteFn>(dlsym(lib, "_ZN6Lumora15playurl_rewriteEPKcPcj"));
  auto flux = reinterpret_cast<FluxFn>(dlsym(lib, "_ZN6Lumora8get_fluxERyS0_"));
  ASSERT_TRUE(init && rewrite && flux);
  unsigned long long cdn = 1, p2p = 1;
  flux(cdn, p2p);
  EXPECT_EQ(cdn + p2p, 0u);
  init();
  char out[256];
  ASSERT_EQ(rewrite("http://live.example/a.flv", out, sizeof out), 0);
  EXPECT_EQ(std::string(out).rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(std::string(out).find("/live.example/a.flv"), std::string::npos);
  // Never dlclose: the SDK's worker thread runs for the life of the process.
}

}  // namespace
