/*
 * Decides for each module whether this gateway publishes it, from the owner named in the module's
 * marker and the set of gateways online. Nothing is sent here: each decision is appended to
 * actions_. serve() claims a module, its own name coming back through marker_seen() makes it
 * owning, and a live gateway's name there withdraws it. Put-off claims, unseen claims and leaving
 * modules wait for due(), which next_due() says when to call.
 */
#include "gateway/marker_rules.h"

#include <algorithm>

namespace tavrix::gateway {

void MarkerRules::act(Action::Kind kind, const std::string& module, const std::string& other)
{
    actions_.push_back({kind, module, other});
}

// A marker not seen yet is not unclaimed: only one that is empty, or that names another gateway
// which is not live, may be taken.
bool MarkerRules::unclaimed(const Entry& entry) const
{
    return entry.marker && (entry.marker->empty() || (*entry.marker != self_ && !live(*entry.marker)));
}

void MarkerRules::claim(const std::string& module, Entry& entry, Time now)
{
    // An owning module keeps its role, so publishes() stays true for it while the new claim is
    // under way.
    if (entry.role == Role::withdrawn)
        entry.role = Role::claiming;
    entry.claimed_at = now;
    entry.claim_wanted = false;
    entry.unseen_said = false;
    act(Action::Kind::claim, module);
}

// At most one claim per claim_pause: a marker emptied again and again (or
// another gateway's that claims too) costs one message a pause.
void MarkerRules::want_claim(const std::string& module, Entry& entry, Time now)
{
    // claim_wanted is set only where claimed_at holds a time; due() and next_due() dereference
    // claimed_at relying on that.
    if (!entry.claimed_at || now - *entry.claimed_at >= claim_pause)
        claim(module, entry, now);
    else
        entry.claim_wanted = true;
}

void MarkerRules::serve(const std::string& module, Time now)
{
    const auto [found, added] = modules_.try_emplace(module);
    Entry& entry = found->second;
    // A module still leaving is taken back by a fresh claim, as its role no longer says that it
    // owns the marker. One claiming or withdrawn is left as it is.
    if (added || entry.role == Role::leaving) {
        entry.role = Role::claiming;
        entry.leave_at = Time::max();
        claim(module, entry, now);
    } else if (entry.role == Role::owning) {
        act(Action::Kind::publish, module);
    }
}

void MarkerRules::stop(const std::string& module, Time now)
{
    const auto found = modules_.find(module);
    if (found == modules_.end() || found->second.role == Role::leaving)
        return;
    Entry& entry = found->second;
    // Never published by this gateway: the live one named serves it.
    if (entry.role == Role::withdrawn && entry.marker && live(*entry.marker)) {
        act(Action::Kind::handed_over, module, *entry.marker);
        modules_.erase(found);
        return;
    }
    // From here publishes() is false, but the entry stays so that markers seen during move_window
    // still count when judge() decides.
    entry.role = Role::leaving;
    entry.claim_wanted = false;
    entry.leave_at = now + move_window;
}

// The module must be in modules_, as the lookup is not checked. A marker never seen counts as an
// empty one. The entry is erased last because the handed-over action reads the owner from it.
void MarkerRules::judge(const std::string& module, Time)
{
    const auto found = modules_.find(module);
    const Entry& entry = found->second;
    if (entry.marker && !entry.marker->empty() && *entry.marker != self_ && live(*entry.marker))
        act(Action::Kind::handed_over, module, *entry.marker);
    else
        act(Action::Kind::empty, module);
    modules_.erase(found);
}

void MarkerRules::leave_all(Time now)
{
    // Names are collected first, since judge() erases from modules_ and would invalidate the
    // iterator of a loop over it.
    std::vector<std::string> leaving;
    for (const auto& [module, entry] : modules_)
        if (entry.role == Role::leaving)
            leaving.push_back(module);
    for (const std::string& module : leaving)
        judge(module, now);
}

void MarkerRules::marker_seen(const std::string& module, const std::string& owner, Time now)
{
    const auto found = modules_.find(module);
    if (found == modules_.end()) {
        // This gateway's name on a module it does not hold is a leftover claim, so the marker is
        // to be emptied.
        if (owner == self_)
            act(Action::Kind::empty_marker, module);
        return;
    }
    Entry& entry = found->second;
    // Recorded in every role, leaving included, where judge() reads it later.
    entry.marker = owner;
    switch (entry.role) {
    case Role::claiming:
        // What the broker held before this gateway's claim came back is
        // older than the claim: only said, never acted on.
        if (owner == self_) {
            entry.role = Role::owning;
            act(Action::Kind::publish, module);
        } else if (!owner.empty() && live(owner) && entry.shared_said.insert(owner).second) {
            act(Action::Kind::shared, module, owner);
        }
        break;
    case Role::owning:
        if (owner == self_)
            break;
        if (unclaimed(entry)) {
            want_claim(module, entry, now);
        } else {
            entry.role = Role::withdrawn;
            entry.claim_wanted = false;
            // Noted as said, so that a later claim that meets the same owner does not report it as
            // shared again.
            entry.shared_said.insert(owner);
            act(Action::Kind::withdraw, module, owner);
        }
        break;
    case Role::withdrawn:
        if (owner == self_) {
            entry.role = Role::owning;
            act(Action::Kind::publish, module);
        } else if (unclaimed(entry)) {
            want_claim(module, entry, now);
        }
        break;
    case Role::leaving: break;
    }
}

void MarkerRules::gateway_seen(const std::string& name, bool online, Time now)
{
    if (name == self_)
        return;
    if (online) {
        online_.insert(name);
        return;
    }
    // Only a change from online to offline counts; a repeated offline message ends here and claims
    // nothing.
    if (!online_.erase(name))
        return;
    for (auto& [module, entry] : modules_)
        if ((entry.role == Role::owning || entry.role == Role::withdrawn) && entry.marker == name)
            want_claim(module, entry, now);
}

void MarkerRules::connected(Time now)
{
    connected_ = true;
    for (auto& [module, entry] : modules_) {
        // disconnected() forgot the markers, so a leaving module gets at least claim_pause for
        // them to come in again before it is judged.
        if (entry.role == Role::leaving)
            entry.leave_at = std::max(entry.leave_at, now + claim_pause);
        // The claim goes again with the connection.
        if (entry.role == Role::claiming)
            entry.claimed_at = now;
    }
}

// Roles survive the loss of the connection, but markers and online gateways are forgotten and must
// be seen anew.
void MarkerRules::disconnected()
{
    connected_ = false;
    online_.clear();
    for (auto& [module, entry] : modules_)
        entry.marker.reset();
}

void MarkerRules::due(Time now)
{
    std::vector<std::string> leaving;
    for (auto& [module, entry] : modules_) {
        if (entry.claim_wanted && now - *entry.claimed_at >= claim_pause) {
            // The wish is dropped even when no claim follows: by now the marker may name a live
            // gateway, or be forgotten after a disconnect.
            entry.claim_wanted = false;
            if (unclaimed(entry))
                claim(module, entry, now);
        }
        // Without a connection no marker can arrive, so neither an unseen claim nor a leaving
        // module is judged.
        if (!connected_)
            continue;
        if (entry.role == Role::claiming && !entry.unseen_said && now - *entry.claimed_at >= claim_unseen_after) {
            entry.unseen_said = true;
            act(Action::Kind::claim_unseen, module);
        }
        if (entry.role == Role::leaving && now >= entry.leave_at)
            leaving.push_back(module);
    }
    for (const std::string& module : leaving)
        judge(module, now);
}

// The conditions mirror those in due(): one missing here would leave its work without a wake-up.
// Empty when nothing waits.
std::optional<Time> MarkerRules::next_due() const
{
    std::optional<Time> next;
    const auto consider = [&](Time when) {
        if (!next || when < *next)
            next = when;
    };
    for (const auto& [module, entry] : modules_) {
        if (entry.claim_wanted)
            consider(*entry.claimed_at + claim_pause);
        if (!connected_)
            continue;
        if (entry.role == Role::claiming && !entry.unseen_said)
            consider(*entry.claimed_at + claim_unseen_after);
        if (entry.role == Role::leaving)
            consider(entry.leave_at);
    }
    return next;
}

bool MarkerRules::publishes(const std::string& module) const
{
    const auto found = modules_.find(module);
    return found != modules_.end() && found->second.role == Role::owning;
}

}  // namespace tavrix::gateway
