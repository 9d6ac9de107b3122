// SPDX-License-Identifier: MIT
// The console's shapes without a server: a stats reply as JSON, the
// metrics text with other people's names in its labels, and text that is
// not UTF-8 in a JSON reply.
#include <gtest/gtest.h>

#include "vyncpp.h"
#include "webNameServer.h"
#include "webValues.h"

namespace {

using nlohmann::json;

VynValue parse(const std::string &text) {
  VynValue v = nullptr;
  VynParseError e = vyn::parseError();
  EXPECT_EQ(vynParse(text.data(), text.size(), &v, &e), 0) << e.message;
  return v;
}

TEST(WebValues, StatsReplyAsJson) {
  struct Case {
    const char *reply;
    const char *json;
  } cases[] = {
      {"((uptime 5))", R"({"uptime":5})"},
      {"((patterns (put 2 30) (pput 0 0)) (clauses 1))",
       R"({"clauses":1,"patterns":{"pput":[0,0],"put":[2,30]}})"},
      {"((calls (put 3) (get 1)))", R"({"calls":{"get":1,"put":3}})"},
      {"((big 5e9) (name \"x\") (empty))", R"({"big":5000000000.0,"empty":null,"name":"x"})"},
      // Entries a newer server adds in forms the console does not know stay readable.
      {"((mixed 1 (a b)) 7 (\"not a key\" 1))", R"j({"mixed":[1,"(a b)"]})j"},
  };
  for (const Case &c : cases) {
    VynValue v = parse(c.reply);
    EXPECT_EQ(webStatsJson(v).dump(), c.json) << c.reply;
    vynFree(v);
  }
}

TEST(WebValues, MetricsEscapeLabelsAndGroupFamilies) {
  std::vector<WebService> services = {{"s\"1\\\nx", "zelMsgServer", "BB", "v1.0", "h<1>", 4000, 12, 3}};
  VynValue v = parse("((uptime 9) (patterns (put 2 30)) (calls (put 3) (get 1)) (clauses 0))");
  std::vector<WebBoardFigures> boards = {{"s\"1\\\nx", true, webStatsJson(v)}, {"gone", false, json()}};
  vynFree(v);
  std::string text = webMetricsText(true, json{{"uptime", 4}, {"requests", {{"22", 5}}}}, services, boards);
  for (const char *line : {
           "zel_service_info{session=\"s\\\"1\\\\\\nx\",tool=\"zelMsgServer\",service=\"BB\",version=\"v1."
           "0\","
           "host=\"h<1>\",port=\"4000\",pid=\"12\"} 1\n",
           "zel_board_patterns{session=\"s\\\"1\\\\\\nx\",kind=\"put\"} 2\n",
           "zel_board_calls_total{session=\"s\\\"1\\\\\\nx\",procedure=\"get\"} 1\n",
           "zel_board_up{session=\"gone\"} 0\n",
           "zel_nameserver_requests_by_code_total{code=\"22\"} 5\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
  // One HELP and TYPE per family, and the family's samples right after.
  size_t type = text.find("# TYPE zel_board_up gauge\n");
  ASSERT_NE(type, std::string::npos);
  EXPECT_EQ(text.find("# TYPE zel_board_up gauge\n", type + 1), std::string::npos);
  EXPECT_LT(text.find("zel_board_up{session=\"gone\"}"), text.find("# TYPE zel_board_uptime_seconds"));
  // A raw line end would end the sample line.
  EXPECT_EQ(text.find("s\"1\\\nx"), std::string::npos);
}

TEST(WebValues, TextThatIsNotUtf8StillMakesAReply) {
  json j = {{"items", {std::string("ok \xff\xfe end")}}};
  EXPECT_EQ(webDump(j), "{\"items\":[\"ok \xef\xbf\xbd\xef\xbf\xbd end\"]}");
  struct Case {
    std::string in, out;
  } labels[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
      {"a\xc0\xaf"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},                                             // overlong
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},  // sequence cut short
      {"q\"\\\n", "q\\\"\\\\\\n"},
  };
  for (const Case &c : labels) EXPECT_EQ(webLabelValue(c.in), c.out) << c.in;
}

TEST(WebValues, NameServerStatsText) {
  std::string text =
      "uptime_seconds 12\nrecords 3\nrequests.22 5\nrequests.30 1\nbound.records 20000\n"
      "broken\n -1\nnegative -4\nword many\n\nslowest_micros 18446744073709551615\n";
  EXPECT_EQ(webNameServerStatsJson(text).dump(),
            R"({"bound":{"records":20000},"records":3,"requests":{"22":5,"30":1},)"
            R"("slowest_micros":18446744073709551615,"uptime_seconds":12})");
}

}  // namespace
