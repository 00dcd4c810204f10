/*
 * Plays timed events to a MarkerRules for gateway "north" and compares what it asks for with a
 * table. For each step of a case the test first fires the deadlines that have come, then applies
 * the step's event, then takes the collected actions and compares them with the expected list.
 * Time is only a number added to a fixed start, so a window of seconds costs no waiting and a
 * result does not depend on the machine's speed. Cases about a module already claimed pass their
 * steps through owning(), which puts the same beginning before them.
 */
#include "gateway/marker_rules.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace tavrix::gateway;
using namespace std::chrono_literals;
using Kind = MarkerRules::Action::Kind;
using Action = MarkerRules::Action;

// What happens to gateway "north", `ms` after the start of the case.
enum class Event { serve, stop, marker, online, offline, tick, connect, disconnect, leave_all };

// Rows fill this by position, so the field order is part of the table below. Within a case `ms`
// must not go down: deadlines are fired up to each step's time, and a smaller value would take the
// rules' clock back. Equal values are fine and apply in the order listed.
struct Step {
    int ms;
    Event event;
    std::string module;  // or the gateway, for online and offline
    std::string owner;   // a marker's payload
    // Compared as a whole, order included. Empty braces are a check too: nothing was asked for,
    // neither by the event nor by a deadline that passed before it.
    std::vector<Action> expected;  // everything the rules asked for since the step before
};

// The name becomes part of the GoogleTest name through the lambda at the end of the suite, so it
// must be unique in the table and made of letters, digits and underscores.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// With no default label, a compiler that warns about unhandled enumerators can point here when
// Kind gains a value.
const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::claim: return "claim";
    case Kind::publish: return "publish";
    case Kind::withdraw: return "withdraw";
    case Kind::shared: return "shared";
    case Kind::empty: return "empty";
    case Kind::handed_over: return "handed_over";
    case Kind::empty_marker: return "empty_marker";
    case Kind::claim_unseen: return "claim_unseen";
    }
    return "?";
}

// Serves the failure message only. The list withdraw("m", "south"), claim("m") becomes "withdraw m
// (south); claim m; ", and an empty list becomes an empty string.
std::string text(const std::vector<Action>& actions)
{
    std::string out;
    for (const Action& action : actions)
        out += std::string(kind_name(action.kind)) + " " + action.module +
               (action.other.empty() ? "" : " (" + action.other + ")") + "; ";
    return out;
}

// These builders keep the rows short. The kinds without a second gateway set `other` to an empty
// string, and since whole actions are compared, a rule that named a gateway there would fail its
// case.
Action claim(const char* m) { return {Kind::claim, m, ""}; }
Action publish(const char* m) { return {Kind::publish, m, ""}; }
Action withdraw(const char* m, const char* other) { return {Kind::withdraw, m, other}; }
// Differs from withdraw in the moment: the cases expect shared when a live gateway is named before
// north's own claim has come back, and withdraw when it is named after that, while north is
// publishing.
Action shared(const char* m, const char* other) { return {Kind::shared, m, other}; }
// Expected for a module that was served and then stopped, when no other live gateway is named by
// the time the removal is judged. Compare empty_marker, which is expected for a module not served
// at all whose marker carries north's name.
Action empty(const char* m) { return {Kind::empty, m, ""}; }
Action handed_over(const char* m, const char* other) { return {Kind::handed_over, m, other}; }
Action empty_marker(const char* m) { return {Kind::empty_marker, m, ""}; }
Action claim_unseen(const char* m) { return {Kind::claim_unseen, m, ""}; }

// North serving m, its claim back from the broker, and south online.
std::vector<Step> owning(std::vector<Step> then)
{
    // South is put online first, so a later marker naming "south" names a live gateway, while
    // "ghost" is never announced and stands for a dead one. The last step here is at 10 ms, so the
    // steps passed in must not start earlier. The claim at 0 ms also matters to them: the pause
    // between claims counts from it.
    std::vector<Step> steps{{0, Event::online, "south", "", {}},
                            {0, Event::serve, "m", "", {claim("m")}},
                            {10, Event::marker, "m", "north", {publish("m")}}};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// Holds no state: each case builds its own MarkerRules in the test body, so nothing carries over
// from one case to the next.
class MarkerRulesTest : public ::testing::TestWithParam<Case> {};

TEST_P(MarkerRulesTest, ActsAsTheMarkersAndTheGatewaysOnlineSay)
{
    // An hour past the clock's epoch, so no step falls on a default-constructed Time.
    const Time t0 = Time{} + 1h;
    MarkerRules rules("north");
    // Each case starts connected; one that needs the opposite begins with a disconnect step.
    // Anything asked for here would show up in the first step's actions.
    rules.connected(t0);
    for (const Step& step : GetParam().steps) {
        const Time now = t0 + std::chrono::milliseconds(step.ms);
        // The loop's timer: every deadline up to this step's time, in order.
        while (const auto due = rules.next_due()) {
            // A deadline equal to the step's time still fires, and before the step's event. A stop
            // at 10000 is therefore still open at a tick at 12999 and judged by the one at 13000.
            if (*due > now)
                break;
            // The rules are given the deadline itself, not the later time of the step, as if the
            // timer had been punctual. next_due() is asked again each round because handling one
            // deadline may set another; the loop ends only if due() clears or moves the one it was
            // given.
            rules.due(*due);
        }
        switch (step.event) {
        case Event::serve: rules.serve(step.module, now); break;
        case Event::stop: rules.stop(step.module, now); break;
        case Event::marker: rules.marker_seen(step.module, step.owner, now); break;
        case Event::online: rules.gateway_seen(step.module, true, now); break;
        case Event::offline: rules.gateway_seen(step.module, false, now); break;
        // Nothing to apply: a tick only lets time pass, so its expected actions come from the
        // deadlines fired above.
        case Event::tick: break;
        case Event::connect: rules.connected(now); break;
        case Event::disconnect: rules.disconnected(); break;
        case Event::leave_all: rules.leave_all(now); break;
        }
        // Taken after both the deadlines and the event, so one list holds the actions of both.
        // Taking must also empty the list, or the next step would see these actions again.
        const auto actions = rules.take_actions();
        // EXPECT and not ASSERT, so the steps after a mismatch still run and report; the time in
        // the message tells which step it was.
        EXPECT_EQ(actions, step.expected) << "at " << step.ms << " ms: got " << text(actions) << " wanted "
                                          << text(step.expected);
    }
}

// The times in the rows show the rules' periods. A stop at 10000 is judged at 13000, a window of 3
// s; after a reconnect at 30000 a pending removal is judged at 31000, 1 s later. Claims are at
// least 1 s apart when markers provoke them: one at 2000 holds back the answer to the markers at
// 2100, 2200 and 2900 until 3000. A claim not seen back is reported after 10 s, counted from the
// connection if there was none when it was made: 20000 gives 30000.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerRulesTest,
    ::testing::Values(
        // The claim goes first; the topics only once it came back.
        Case{"topics_only_after_the_claim_came_back",
             {{0, Event::serve, "m", "", {claim("m")}},
              {5, Event::marker, "m", "", {}},
              {10, Event::marker, "m", "north", {publish("m")}},
              {20, Event::marker, "m", "north", {}}}},
        // Retained before the claim: older than it, said but not acted on.
        Case{"a_live_gateway_named_before_the_claim_is_said_once",
             {{0, Event::online, "south", "", {}},
              {0, Event::serve, "m", "", {claim("m")}},
              {5, Event::marker, "m", "south", {shared("m", "south")}},
              {6, Event::marker, "m", "south", {}},
              {10, Event::marker, "m", "north", {publish("m")}}}},
        Case{"a_dead_gateway_named_before_the_claim_is_not_said",
             {{0, Event::serve, "m", "", {claim("m")}},
              {5, Event::marker, "m", "ghost", {}},
              {10, Event::marker, "m", "north", {publish("m")}}}},
        // Two gateways with one module: the later claim keeps it, the other
        // stops publishing, and takes it back once that one is offline.
        Case{"a_live_gateways_claim_is_left_to_it_until_it_goes_offline",
             owning({{100, Event::marker, "m", "south", {withdraw("m", "south")}},
                     {200, Event::tick, "", "", {}},
                     {5000, Event::offline, "south", "", {claim("m")}},
                     {5010, Event::marker, "m", "north", {publish("m")}}})},
        Case{"a_stranger_naming_no_live_gateway_is_claimed_back",
             owning({{100, Event::marker, "m", "ghost", {}},
                     {1000, Event::tick, "", "", {claim("m")}},
                     {1010, Event::marker, "m", "north", {}}})},
        // A flood of emptied markers: one claim a pause, whatever their number.
        Case{"empty_markers_cost_one_claim_a_pause",
             owning({{2000, Event::marker, "m", "", {claim("m")}},
                     {2100, Event::marker, "m", "", {}},
                     {2200, Event::marker, "m", "", {}},
                     {2900, Event::marker, "m", "", {}},
                     {3000, Event::tick, "", "", {claim("m")}},
                     {3010, Event::marker, "m", "north", {}},
                     {9000, Event::tick, "", "", {}}})},
        Case{"a_pause_waited_out_claims_only_what_is_still_unclaimed",
             owning({{2000, Event::marker, "m", "", {claim("m")}},
                     {2100, Event::marker, "m", "", {}},
                     {2200, Event::marker, "m", "north", {}},
                     {4000, Event::tick, "", "", {}}})},
        // A move, north to south, the reloads in the three orders.
        Case{"move_old_first_2_s_before_the_new",
             owning({{10000, Event::stop, "m", "", {}},
                     {12000, Event::marker, "m", "south", {}},
                     {12999, Event::tick, "", "", {}},
                     {13000, Event::tick, "", "", {handed_over("m", "south")}},
                     {20000, Event::marker, "m", "", {}}})},
        Case{"move_new_first_2_s_before_the_old",
             owning({{10000, Event::marker, "m", "south", {withdraw("m", "south")}},
                     {12000, Event::stop, "m", "", {handed_over("m", "south")}},
                     {20000, Event::tick, "", "", {}}})},
        Case{"move_both_at_once",
             owning({{10000, Event::stop, "m", "", {}},
                     {10000, Event::marker, "m", "south", {}},
                     {13000, Event::tick, "", "", {handed_over("m", "south")}}})},
        // The new site 4 s late: a removal, then an addition.
        Case{"move_old_first_beyond_the_window_is_a_removal",
             owning({{10000, Event::stop, "m", "", {}},
                     {13000, Event::tick, "", "", {empty("m")}},
                     {14000, Event::marker, "m", "south", {}}})},
        Case{"removed_with_a_dead_gateway_named_is_emptied",
             owning({{10000, Event::stop, "m", "", {}},
                     {10500, Event::marker, "m", "ghost", {}},
                     {13000, Event::tick, "", "", {empty("m")}}})},
        Case{"removed_with_the_claimant_gone_offline_in_the_window_is_emptied",
             owning({{10000, Event::marker, "m", "south", {withdraw("m", "south")}},
                     {10000, Event::offline, "south", "", {claim("m")}},
                     {10010, Event::stop, "m", "", {}},
                     {10020, Event::marker, "m", "north", {}},
                     {13010, Event::tick, "", "", {empty("m")}}})},
        Case{"served_again_within_the_window_is_claimed_and_kept",
             owning({{10000, Event::stop, "m", "", {}},
                     {11000, Event::serve, "m", "", {claim("m")}},
                     {11010, Event::marker, "m", "north", {publish("m")}},
                     {20000, Event::tick, "", "", {}}})},
        Case{"own_name_on_a_module_not_served_empties_that_marker",
             {{0, Event::marker, "x", "north", {empty_marker("x")}},
              {10, Event::marker, "x", "", {}},
              {20, Event::marker, "x", "south", {}}}},
        // Without a connection nothing is judged; after one, the retained
        // markers are waited for a moment.
        Case{"a_removal_waits_for_the_connection_and_its_retained_markers",
             owning({{10000, Event::disconnect, "", "", {}},
                     {10100, Event::stop, "m", "", {}},
                     {20000, Event::tick, "", "", {}},
                     {30000, Event::connect, "", "", {}},
                     {30010, Event::online, "south", "", {}},
                     {30020, Event::marker, "m", "south", {}},
                     {31000, Event::tick, "", "", {handed_over("m", "south")}}})},
        Case{"a_removal_with_no_marker_after_a_reconnect_is_emptied",
             owning({{10000, Event::disconnect, "", "", {}},
                     {10100, Event::stop, "m", "", {}},
                     {30000, Event::connect, "", "", {}},
                     {31000, Event::tick, "", "", {empty("m")}}})},
        // The configuration leaves the broker: nothing waits for the window.
        Case{"leaving_the_connection_judges_every_removal_at_once",
             owning({{20, Event::serve, "n", "", {claim("n")}},
                     {30, Event::marker, "n", "south", {shared("n", "south")}},
                     {10000, Event::stop, "m", "", {}},
                     {10000, Event::stop, "n", "", {}},
                     {10500, Event::leave_all, "", "", {empty("m"), handed_over("n", "south")}}})},
        Case{"a_claim_never_seen_back_is_said_once",
             {{0, Event::serve, "m", "", {claim("m")}},
              {9999, Event::tick, "", "", {}},
              {10000, Event::tick, "", "", {claim_unseen("m")}},
              {30000, Event::tick, "", "", {}}}},
        Case{"a_claim_made_without_a_connection_is_awaited_from_the_next",
             {{0, Event::disconnect, "", "", {}},
              {0, Event::serve, "m", "", {claim("m")}},
              {20000, Event::connect, "", "", {}},
              {29999, Event::tick, "", "", {}},
              {30000, Event::tick, "", "", {claim_unseen("m")}}}},
        Case{"a_module_restarted_is_published_again_without_a_claim",
             owning({{5000, Event::serve, "m", "", {publish("m")}}})}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
