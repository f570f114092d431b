// The console's route table, and the route lists of console.h and
// doc/console.md, which must show each route of it as "METHOD PATH".

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boxsim/console/routes.h"

namespace {

using boxsim::ConsoleRoute;

std::string Name(const ConsoleRoute& r) { return std::string(r.method) + " " + r.path; }

// The routes in the order the server tries them: the console's own first.
std::vector<const ConsoleRoute*> InServerOrder() {
  std::vector<const ConsoleRoute*> out;
  for (bool own : {true, false}) {
    for (const ConsoleRoute& r : boxsim::ConsoleRoutes()) {
      if ((r.scope == ConsoleRoute::Scope::kConsole) == own) out.push_back(&r);
    }
  }
  return out;
}

// Each route's pattern takes the path it shows (a placeholder such as ID
// standing for any segment), and no route tried before it takes that path
// from it, so that the server reaches each one.
TEST(ConsoleRoutesTest, EachRouteIsReached) {
  const std::vector<const ConsoleRoute*> routes = InServerOrder();
  ASSERT_FALSE(routes.empty());
  const std::set<std::string> methods = {"GET", "POST", "PUT", "DELETE"};
  for (size_t i = 0; i < routes.size(); ++i) {
    const ConsoleRoute& r = *routes[i];
    SCOPED_TRACE(Name(r));
    EXPECT_TRUE(methods.count(r.method));
    EXPECT_NE(r.handler, nullptr);
    EXPECT_NE(std::string(r.what), "");
    const std::string path = std::regex_replace(r.path, std::regex("/[A-Z]+(?=/|$)"), "/x1");
    EXPECT_TRUE(std::regex_match(path, std::regex(r.pattern))) << r.pattern << " misses " << path;
    for (size_t j = 0; j < i; ++j) {
      const ConsoleRoute& before = *routes[j];
      EXPECT_FALSE(std::string(before.method) == r.method &&
                   std::regex_match(path, std::regex(before.pattern)))
          << path << " goes to " << Name(before) << " first";
    }
  }
}

std::string Read(const char* file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << "cannot read " << file;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// console.h lists a route on a line "//   METHOD PATH ...", doc/console.md
// in a table row "| `METHOD PATH` | ...": each route of the table, and no
// other.
TEST(ConsoleRoutesTest, DocumentsListEveryRoute) {
  struct Document {
    const char* file;
    const char* line;  // a line that lists a route: METHOD PATH in groups 1 and 2
  } documents[] = {
      {CONSOLE_H, R"(//   (GET|POST|PUT|DELETE) (/\S*)( .*)?)"},
      {CONSOLE_MD, R"(\| `(GET|POST|PUT|DELETE) (/[^`]*)` \|.*)"},
  };
  std::set<std::string> served;
  for (const ConsoleRoute& r : boxsim::ConsoleRoutes()) served.insert(Name(r));
  for (const Document& d : documents) {
    SCOPED_TRACE(d.file);
    std::set<std::string> listed;
    std::istringstream text(Read(d.file));
    const std::regex line(d.line);
    std::smatch m;
    for (std::string l; std::getline(text, l);) {
      if (std::regex_match(l, m, line)) listed.insert(m[1].str() + " " + m[2].str());
    }
    for (const std::string& route : served) {
      EXPECT_TRUE(listed.count(route)) << d.file << " does not list " << route;
    }
    for (const std::string& route : listed) {
      EXPECT_TRUE(served.count(route)) << d.file << " lists " << route << ", not a route";
    }
  }
}

}  // namespace
