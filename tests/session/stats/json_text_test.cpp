#include "session/stats/json_text.h"

#include <cJSON.h>
#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(JsonText, OrdinaryTextIsUnchangedAndHostileTextStaysOneString) {
  EXPECT_EQ(json_escape("http://live.test/app/s.flv?k=v&x=1"), "http://live.test/app/s.flv?k=v&x=1");
  EXPECT_EQ(json_escape("caf\xC3\xA9"), "caf\xC3\xA9");  // UTF-8 passes through
  EXPECT_EQ(json_escape("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
  // A value that would close the string and add a member stays one value.
  std::string hostile = "x\",\"cdn\":\"999";
  std::string doc = "{\"url\":\"" + json_escape(hostile) + "\"}";
  cJSON* json = cJSON_Parse(doc.c_str());
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(cJSON_GetArraySize(json), 1);
  EXPECT_STREQ(cJSON_GetObjectItem(json, "url")->valuestring, hostile.c_str());
  cJSON_Delete(json);
}

}  // namespace
}  // namespace lumora
