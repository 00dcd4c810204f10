// The look-up service on real threads, with a look-up that hangs, as on a
// silent name server, until the test lets its name go.

#include "eventually.h"
#include "net/lookup_service.h"
#include "net/unique_fd.h"
#include "process_stats.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

using tavrix::net::LookupService;
using testing_support::eventually;
using Answer = std::unique_ptr<LookupService::Answer>;

namespace {

// Where the held look-up finds a name.
std::uint32_t address_of(std::string_view host)
{
    // The low 24 bits of the hash become the host part of a 10.x.x.x address, so a hash ending in
    // 0x010203 gives 10.1.2.3. The result is in network byte order and the same for a name
    // throughout a run, which lets the tests work out the expected answer themselves.
    return htonl(0x0a000000u | (std::hash<std::string_view>{}(host) & 0xffffffu));
}

// Look-ups that hang until their name is let go, with the names in the
// order they began and the most that ran at once.
class HeldResolver {
public:
    // Called through the service's look-up function, and blocks its caller until release() or
    // release_all() lets the name go. The start is recorded before the wait, so started() also
    // lists look-ups that still hang.
    std::uint32_t resolve(std::string_view host)
    {
        std::unique_lock lock(mutex_);
        started_.emplace_back(host);
        // The increment comes first: with three running and a peak of 3, a fourth caller takes
        // both to 4. Both change under the mutex, so no overlap is missed.
        peak_ = std::max(peak_, ++running_);
        // The condition is tested before the first sleep, so a name released ahead of its look-up
        // passes straight through. The mutex is given up while waiting, which lets other look-ups
        // start and the test call in.
        changed_.wait(lock, [&] { return all_go_ || released_.contains(std::string(host)); });
        --running_;
        return address_of(host);
    }
    void release(const std::string& host)
    {
        std::lock_guard lock(mutex_);
        // A released name stays released, so a later look-up of it does not hang. All waiters are
        // woken because they share one condition variable, and each checks its own name.
        released_.insert(host);
        changed_.notify_all();
    }
    void release_all()
    {
        std::lock_guard lock(mutex_);
        all_go_ = true;
        changed_.notify_all();
    }
    // Returns a copy made under the lock, so a test can search or index it while other look-ups
    // add to the original.
    std::vector<std::string> started() const
    {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::size_t peak() const
    {
        std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::set<std::string> released_;
    bool all_go_ = false;
    std::size_t running_ = 0, peak_ = 0;
};

// A poll with a timeout of zero tells at once whether the descriptor is ready and reads nothing
// from it, so asking again gives the same reply.
bool answered(const Answer& answer)
{
    pollfd watched{answer->fd(), POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
}

struct LookupServiceTest : testing::Test {
    // No thread of the service may still use the resolver when it goes.
    ~LookupServiceTest() override
    {
        // Letting everything go must come before the wait, since a look-up still held would keep
        // its thread, and the count would not reach zero.
        resolver.release_all();
        EXPECT_TRUE(eventually([&] { return service.figures().threads == 0; }));
    }

    // The service is declared last because its two functions use the resolver and the flag through
    // `this`; members are destroyed in reverse order, so both outlive it.
    HeldResolver resolver;
    std::atomic<bool> threads_fail = false;
    LookupService service{[this](std::string_view host) { return resolver.resolve(host); },
                          [this](std::function<void()> work) {
                              // Imitates what std::thread throws when the system has no resources
                              // for another thread.
                              if (threads_fail)
                                  throw std::system_error(EAGAIN, std::generic_category());
                              LookupService::start_detached(std::move(work));
                          }};
};

TEST_F(LookupServiceTest, AtMostFourNamesAreLookedUpAtOnceAndTheRestAsThoseEnd)
{
    std::vector<std::string> names;
    std::vector<Answer> answers;
    for (int i = 0; i < 10; ++i) {
        names.push_back("host-" + std::to_string(i) + ".example");
        answers.push_back(service.request(names.back()));
    }
    // No name has been let go yet, so four starts mean four look-ups hanging at the same time, and
    // the other six of the ten requests must be queued.
    ASSERT_TRUE(eventually([&] { return resolver.started().size() == 4; }));
    EXPECT_EQ(service.figures().threads, 4u);
    EXPECT_EQ(service.figures().queued, 6u);

    for (std::size_t ended = 0; ended < names.size(); ++ended) {
        // Threads may reach the resolver in another order than the requests were made, so the name
        // comes from the resolver and its answer is found by position: if host-2 began first,
        // `asked` is 2.
        const std::string next = resolver.started().at(ended);
        const auto asked = static_cast<std::size_t>(std::find(names.begin(), names.end(), next) - names.begin());
        EXPECT_FALSE(answered(answers[asked])) << next;
        resolver.release(next);
        ASSERT_TRUE(eventually([&] { return answered(answers[asked]); })) << next;
        EXPECT_EQ(answers[asked]->result()->address, address_of(next)) << next;
        EXPECT_EQ(answers[asked]->result()->error, "") << next;
        // Each end makes room for one more start: after the first (ended = 0) five have begun, and
        // from ended = 5 on the count stays at all ten.
        ASSERT_TRUE(eventually([&] { return resolver.started().size() == std::min(names.size(), ended + 5); }));
    }
    EXPECT_EQ(resolver.peak(), LookupService::max_running);
    std::vector<std::string> started = resolver.started();
    // The names end in one digit, 0 to 9, and so are already in sorted order; a name looked up
    // twice or left out would make the lists differ.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, names) << "each name once";
    EXPECT_TRUE(eventually([&] { return service.figures().threads == 0; }));
}

// Many modules behind one name (a terminal server, ports forwarded by a
// NAT), all waiting in one epoll set as the gateway's do: one look-up, and
// each asker woken by a descriptor of its own.
TEST_F(LookupServiceTest, AskersOfANameShareItsOneLookUpAndEachIsWokenOnItsOwn)
{
    constexpr std::size_t askers = 20;
    const tavrix::net::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    ASSERT_TRUE(epoll);
    std::vector<Answer> answers;
    // The index travels in the event's data, so a wake-up can be traced to its asker without
    // comparing descriptors.
    const auto watch = [&](std::size_t index) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = index;
        ASSERT_EQ(::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, answers[index]->fd(), &event), 0) << index;
    };
    for (std::size_t i = 0; i < askers; ++i) {
        answers.push_back(service.request("plc.example"));
        watch(i);
    }
    ASSERT_TRUE(eventually([&] { return !resolver.started().empty(); }));
    // One who gave up, and its module's next attempt.
    answers.front().reset();
    // The new request joins the look-up already running, and takes over index 0 so that twenty
    // different indices are still expected.
    answers.front() = service.request("plc.example");
    watch(0);
    EXPECT_EQ(service.figures().threads, 1u);
    EXPECT_EQ(service.figures().queued, 0u);

    resolver.release("plc.example");
    std::set<std::uint64_t> woken;
    // Wake-ups may be spread over several rounds. The events are level-triggered and no one reads
    // the descriptors, so the same index can come back; the set counts it once.
    ASSERT_TRUE(eventually([&] {
        epoll_event events[askers];
        const int count = ::epoll_wait(epoll.get(), events, askers, 0);
        for (int i = 0; i < count; ++i)
            woken.insert(events[i].data.u64);
        return woken.size() == askers;
    })) << woken.size() << " of " << askers << " woken";
    for (const Answer& answer : answers)
        EXPECT_EQ(answer->result()->address, address_of("plc.example"));
    EXPECT_EQ(resolver.started(), std::vector<std::string>{"plc.example"});
}

TEST_F(LookupServiceTest, AskersWhoWentLeaveNothingBehindOnceTheLookUpsEnd)
{
    const int descriptors = testing_support::open_descriptors();
    std::vector<Answer> answers;
    for (int i = 0; i < 10; ++i)
        answers.push_back(service.request("gone-" + std::to_string(i) + ".example"));
    ASSERT_TRUE(eventually([&] { return resolver.started().size() == 4; }));
    answers.clear();
    // Dropping the answers does not interrupt the look-ups, which still hang in the resolver with
    // their threads.
    EXPECT_EQ(service.figures().threads, 4u);
    EXPECT_EQ(testing_support::open_descriptors(), descriptors) << "answers no one waits for";
    // Counted with the four running, so that a thread of the runtime's own
    // (a sanitizer's, started with the first thread) is on both sides.
    const int threads = testing_support::settled_thread_count();

    resolver.release_all();
    // This counts the process's own threads, so it shows that the four really ended and not just
    // that the service stopped counting them.
    EXPECT_TRUE(eventually([&] { return testing_support::thread_count() == threads - 4; }));
    EXPECT_EQ(service.figures().threads, 0u);
    EXPECT_EQ(service.figures().queued, 0u);
    EXPECT_EQ(resolver.started().size(), 4u) << "names no one waits for any more are not looked up";
}

TEST_F(LookupServiceTest, ANameNoThreadCanBeStartedForWaitsForARunningOneOrFailsWithTheReason)
{
    const Answer first = service.request("first.example");
    ASSERT_TRUE(eventually([&] { return !resolver.started().empty(); }));
    threads_fail = true;
    // The first look-up still holds its thread, so this request is queued for that thread instead
    // of failing.
    const Answer waiting = service.request("waiting.example");
    EXPECT_EQ(service.figures().queued, 1u);
    resolver.release_all();
    ASSERT_TRUE(eventually([&] { return answered(waiting); }));
    EXPECT_EQ(waiting->result()->address, address_of("waiting.example"));
    // With no thread left, the next request has none to wait for, which is what makes it fail.
    ASSERT_TRUE(eventually([&] { return service.figures().threads == 0; }));

    const Answer failed = service.request("failed.example");
    // Checked without waiting: the failure is already in the answer when request() returns.
    ASSERT_TRUE(answered(failed));
    EXPECT_EQ(failed->result()->error, "A name look-up could not be started: Resource temporarily unavailable");
    threads_fail = false;
    const Answer again = service.request("failed.example");
    ASSERT_TRUE(eventually([&] { return answered(again); })) << "the caller's retry is a look-up of its own";
    EXPECT_EQ(again->result()->address, address_of("failed.example"));
}

}  // namespace
