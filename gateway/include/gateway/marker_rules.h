#pragma once

#include "gateway/event_loop.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrix::gateway {

// Which gateway publishes a module, as the broker says it: a module's marker
// (PREFIX/MODULE/gateway) names the gateway that serves it, and a gateway
// counts as live while its availability says "online". Plain data: the
// gateway tells what it serves, what it sees on the broker and the time, and
// carries out the actions it takes back.
//
// - A module served is claimed first; its topics go only once the claim came
//   back from the broker, and only while the marker names this gateway.
// - Another live gateway's name on the marker makes this one publish nothing
//   of the module; an empty marker or one naming no live gateway is claimed
//   again, at most once per claim_pause, so that two gateways never fight.
// - A module no longer served is left alone for move_window: if by then a
//   live gateway claims it, it has moved and its topics stay; otherwise
//   they are emptied.
// - This gateway's name on the marker of a module it does not serve: the
//   marker alone is emptied.
class MarkerRules {
public:
    static constexpr std::chrono::seconds move_window{3};
    static constexpr std::chrono::seconds claim_pause{1};
    // A claim not seen back by then is said (the broker's access rules may refuse it).
    static constexpr std::chrono::seconds claim_unseen_after{10};

    struct Action {
        enum class Kind {
            claim,         // publish the marker naming this gateway
            publish,       // the claim came back: publish the module's topics
            withdraw,      // `other`, live, serves it: publish nothing of it any more
            shared,        // `other`, live, serves it too (said once per other gateway)
            empty,         // empty every topic of the module, marker included; the module is forgotten
            handed_over,   // no longer served, and `other`, live, claims it: its topics stay; forgotten
            empty_marker,  // this gateway's name on a module it does not serve
            claim_unseen,  // the claim did not come back from the broker
        };
        Kind kind;
        std::string module;
        std::string other;
        bool operator==(const Action&) const = default;
    };

    explicit MarkerRules(std::string self) : self_(std::move(self)) {}

    const std::string& self() const { return self_; }

    // The module is served (again): it is claimed.
    void serve(const std::string& module, Time now);
    // The module is served no more (a reload removed it).
    void stop(const std::string& module, Time now);
    // Every module no longer served is judged now (the connection goes).
    void leave_all(Time now);

    // A marker as the broker holds it ("": empty).
    void marker_seen(const std::string& module, const std::string& owner, Time now);
    // A gateway's availability: "online" or anything else.
    void gateway_seen(const std::string& name, bool online, Time now);
    // What is known of the broker goes with the connection; a new one sends
    // its retained markers and availabilities again, waited for a moment
    // before a module no longer served is judged.
    void connected(Time now);
    void disconnected();

    void due(Time now);
    std::optional<Time> next_due() const;
    std::vector<Action> take_actions() { return std::exchange(actions_, {}); }

    // The module's topics are this gateway's to publish.
    bool publishes(const std::string& module) const;
    // The gateway's availability said "online" last.
    bool live(const std::string& name) const { return online_.count(name) != 0; }
    // Still watched: served, or no longer served and not yet judged.
    bool knows(const std::string& module) const { return modules_.count(module) != 0; }

private:
    enum class Role { claiming, owning, withdrawn, leaving };
    struct Entry {
        Role role = Role::claiming;
        std::optional<std::string> marker;  // as last seen; none: not yet
        std::optional<Time> claimed_at;
        bool claim_wanted = false;  // a claim waits for claim_pause
        bool unseen_said = false;
        Time leave_at = Time::max();
        std::set<std::string> shared_said;
    };

    // Claimed again: the marker is empty or names no live gateway.
    bool unclaimed(const Entry& entry) const;
    void want_claim(const std::string& module, Entry& entry, Time now);
    void claim(const std::string& module, Entry& entry, Time now);
    void judge(const std::string& module, Time now);
    void act(Action::Kind kind, const std::string& module, const std::string& other = "");

    std::string self_;
    std::map<std::string, Entry> modules_;
    std::set<std::string> online_;
    bool connected_ = false;
    std::vector<Action> actions_;
};

}  // namespace tavrix::gateway
