/*
 * Checks how locations are expanded into the nodes to test. A location without a balancer gives
 * itself; a balanced one gives a node for each of its first eight object members, with the
 * member's address but the location's id and name. The cases compare ids and addresses in order,
 * so both the mapping and the sequence are fixed.
 */
#include "desktop/measurements/test_nodes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The number shows up in the address, so member(3) is recognised in the results as m3.example.
json::Value member(int i) {
  return json::Value{{"tag", "m" + std::to_string(i)},
                     {"protocol", "vless"},
                     {"settings", {{"vnext", {{{"address", "m" + std::to_string(i) + ".example"}, {"port", 443}}}}}}};
}

// The members are used only when balanced is true. The location's own address, such as b.example,
// differs from its members', which tells the two sources apart.
Node location(std::string id, std::vector<json::Value> members, bool balanced) {
  Node n;
  n.id = id;
  n.name = "name-" + id;
  n.protocol = "vless";
  n.address = id + ".example";
  n.outbound = json::Value{{"protocol", "vless"}};
  if (balanced) {
    Balancer b;
    b.outbounds = std::move(members);
    n.balancer = std::move(b);
  }
  return n;
}

}  // namespace

TEST(TestNodes, ExpandsBalancerMembersUnderTheLocationsId) {
  std::vector<json::Value> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(member(i));
  struct Case {
    const char* name;
    std::vector<Node> locations;
    std::vector<std::string> ids;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"no balancer: the location itself", {location("a", {}, false)}, {"a"}, {"a.example"}},
      {"ten object members: the first eight",
       {location("b", ten, true)},
       std::vector<std::string>(8, "b"),
       {"m0.example", "m1.example", "m2.example", "m3.example", "m4.example", "m5.example", "m6.example",
        "m7.example"}},
      {"a member that is not an object is passed over and not counted",
       {location("c", {member(0), json::Value("m1"), member(2)}, true)},
       {"c", "c"},
       {"m0.example", "m2.example"}},
      {"locations keep their order",
       {location("d", {member(0), member(1)}, true), location("e", {}, false)},
       {"d", "d", "e"},
       {"m0.example", "m1.example", "e.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nodes = measurements::collect_nodes(measurements::expand_test_nodes(c.locations));
    std::vector<std::string> ids, addresses;
    for (const Node& n : nodes) {
      ids.push_back(n.id);
      addresses.push_back(n.address);
      EXPECT_EQ(n.name, "name-" + n.id);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(addresses, c.addresses);
    // Holds for a single node too: the vector must come with room for at least four.
    EXPECT_GE(nodes.capacity(), 4u);
  }
}
