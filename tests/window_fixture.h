#pragma once

// The window as a user meets it: offscreen, driven with QTest input, talking
// to the simulated device on an ephemeral port of 127.0.0.1.

#include "app/tavrix_ascii_client.h"
#include "process_stats.h"
#include "test_device.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Notes every error box the moment it opens (what it said, and whether it
// was a proper error box: error icon, one OK button), then closes it.
class ErrorBoxWatcher : public QObject {
public:
    ErrorBoxWatcher() { qApp->installEventFilter(this); }
    ~ErrorBoxWatcher() override { qApp->removeEventFilter(this); }

    QStringList texts;
    QStringList titles;
    bool all_proper = true;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (!box || event->type() != QEvent::Show)
            return false;
        texts << box->text();
        titles << box->windowTitle();
        all_proper = all_proper && box->icon() == QMessageBox::Critical &&
                     box->standardButtons() == QMessageBox::Ok && box->isModal();
        QPointer<QMessageBox> shown(box);
        QTimer::singleShot(0, [shown] {
            if (shown)
                shown->button(QMessageBox::Ok)->click();
        });
        return false;
    }
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device.start();
        window = std::make_unique<Ttavrix_ascii_client>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    void TearDown() override { window.reset(); }

    template <typename T>
    T* control(const char* name) const
    {
        T* widget = window->findChild<T*>(QString::fromLatin1(name));
        if (!widget)
            ADD_FAILURE() << "no control " << name;
        return widget;
    }
    QPushButton* button(const char* name) const { return control<QPushButton>(name); }
    QCheckBox* check_box(const char* name) const { return control<QCheckBox>(name); }
    QLineEdit* edit(const char* name) const { return control<QLineEdit>(name); }

    QString status() const { return window->statusBar()->currentMessage(); }
    bool io_enabled() const { return control<QGroupBox>("gb_io")->isEnabled(); }

    // Runs the event loop until the condition holds. Unlike QTest::qWaitFor,
    // which naps 10 ms between looks, it looks again at once.
    static bool wait_for(const std::function<bool()>& condition, int ms = 5000)
    {
        QDeadlineTimer deadline(ms);
        while (!condition()) {
            if (deadline.hasExpired())
                return condition();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // Time the threads of this process have stood waiting for a processor so
    // far, summed (zero where the kernel does not say): the window's thread
    // may wait on a lock held by another thread of its own that waits for one.
    static std::chrono::nanoseconds waited_for_a_cpu()
    {
        long long total = 0;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::ifstream stat(task.path() / "schedstat");
            long long on_cpu = 0, waiting = 0;
            if (stat >> on_cpu >> waiting)
                total += waiting;
        }
        return std::chrono::nanoseconds(total);
    }

    // How long the event loop may stand still: a turn that waits on nothing
    // still does its work, which a sanitizer makes several times slower.
    static constexpr std::chrono::milliseconds stall_limit{testing_support::under_sanitizer ? 150 : 50};

    // The longest the event loop went without serving a 10 ms timer, while
    // `condition` does not hold (at most `ms`). Time in which the program's
    // threads were ready but another process had the processor does not count: that is
    // the machine's load, not the window waiting.
    static std::chrono::milliseconds longest_stall_until(const std::function<bool()>& condition, int ms)
    {
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        auto last = std::chrono::steady_clock::now();
        auto last_waited = waited_for_a_cpu();
        std::chrono::milliseconds longest{0};
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            const auto waited = waited_for_a_cpu();
            // A thread that ended takes its count along: that is no negative wait.
            const auto waited_meanwhile = std::max<std::chrono::nanoseconds>(waited - last_waited, {});
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            (now - last) - waited_meanwhile));
            last = now;
            last_waited = waited;
        });
        probe.start(10);
        wait_for(condition, ms);
        return longest;
    }

    // For a wait of about 5 s that ends in the error box: the event loop's
    // longest stall from `start` until the box shows or 4.4 s have passed
    // (building the box is the window's own work, not a wait); then waits
    // for the box.
    std::chrono::milliseconds longest_stall_until_the_error_box(std::chrono::steady_clock::time_point start)
    {
        const auto stall = longest_stall_until(
            [&] {
                return !errors.texts.isEmpty() || std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(4400);
            },
            8000);
        EXPECT_TRUE(wait_for([&] { return !errors.texts.isEmpty(); }, 3000));
        return stall;
    }

    static void click(QAbstractButton* target) { QTest::mouseClick(target, Qt::LeftButton); }

    // Within the indicator.
    static QPoint on_indicator(QCheckBox*) { return {7, 8}; }

    void type_address(const QString& host, std::uint16_t port)
    {
        edit("ed_ip")->setText(host);
        edit("ed_port")->setText(QString::number(port));
    }

    // Clicks Connect and waits until the window shows the outcome.
    void click_connect()
    {
        click(button("bt_connect"));
        wait_for([&] { return !status().startsWith(QStringLiteral("Connecting to ")); });
    }

    void connect_window(const QString& host = QStringLiteral("127.0.0.1"))
    {
        type_address(host, device.port());
        click_connect();
        ASSERT_EQ(status(), QStringLiteral("Connected to ") + host);
        ASSERT_TRUE(device.wait_for_connections(++connections_made, std::chrono::seconds(5)));
    }

    std::size_t current_connection() const { return connections_made - 1; }

    // Waits until the device has received `bytes` from the current connection
    // and returns everything it received on it.
    std::string received_after(std::size_t bytes)
    {
        const std::size_t connection = current_connection();
        wait_for([&] { return device.received(connection).size() >= bytes; });
        return device.received(connection);
    }

    testing_support::TestDevice device{{}};
    ErrorBoxWatcher errors;
    std::unique_ptr<Ttavrix_ascii_client> window;
    std::size_t connections_made = 0;
};
