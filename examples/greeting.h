// greeting: the small piece of a box application that greeting_test.cc
// tests against the box emulator.
//
// What this shows:
//   - a unary call made on behalf of a user: the call metadata entry
//     x-zdlapi-uid names the user, and the box judges the method's user
//     class (QueryUserInfo needs NORMAL_USER) for that user;
//   - an application that degrades instead of failing when the box cannot
//     answer in time.
#ifndef ZOZURID_EXAMPLES_GREETING_H_
#define ZOZURID_EXAMPLES_GREETING_H_

#include <string>

#include "zozurid/sdk/deadline.h"
#include "zozurid/sdk/gateway.h"

// "Hello, NICKNAME!" with the nickname that the box's user manager holds
// for `uid`; "Hello, UID!" when the box refuses, fails, does not answer
// before `deadline`, or knows no nickname.
std::string Greeting(zozurid::sdk::APIGateway& gateway, const std::string& uid,
                     zozurid::sdk::Deadline deadline);

#endif  // ZOZURID_EXAMPLES_GREETING_H_
