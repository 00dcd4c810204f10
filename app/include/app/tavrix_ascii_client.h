#pragma once

#include "app/answer_watch.h"
#include "protocol/request.h"
#include "session/latest_state.h"

#include <QMainWindow>

#include <cstdint>
#include <memory>

class ElidingStatusBar;
class QTimer;
class TrafficTrace;
class WindowSession;

namespace Ui {
class Ttavrix_ascii_client;
}

// The one window: connection, outputs, inputs, counters and polling of one
// Tavrix device. Every action is a handler bound to one event of a control.
class Ttavrix_ascii_client : public QMainWindow {
    Q_OBJECT
public:
    // With a trace, every request, frame and event of the link is written to it.
    explicit Ttavrix_ascii_client(QWidget* parent = nullptr, TrafficTrace* trace = nullptr);
    ~Ttavrix_ascii_client() override;

    // The polling period in force, in milliseconds (0: no ticks).
    std::uint32_t polling_interval() const { return polling_interval_; }
    QTimer* polling_timer() const { return timer_polling; }
    // Whether the connection itself is open (the window may not show it yet).
    bool connection_open() const;

private:
    void FormCreate(QObject* sender);

    void bt_connectClick(QObject* sender);
    void bt_disconnectClick(QObject* sender);
    void ClientSocketConnected();
    void ClientSocketConnectFailed(const QString& message);
    void ClientSocketDisconnected();
    void ClientSocketEnded(const QString& cause, bool request_lost);

    void cb_outputMouseUp(QObject* sender);
    void bt_outputs_readClick(QObject* sender);
    void bt_inputs_readClick(QObject* sender);
    void bt_counter_readClick(QObject* sender);
    void bt_counter_clearClick(QObject* sender);
    void bt_counter_readallClick(QObject* sender);
    void bt_counter_clearallClick(QObject* sender);

    void timer_pollingTimer(QObject* sender);
    void ed_intervalChange(QObject* sender);

    // The one way a user's request is made: the password as it stands now,
    // the request queued on the link whole; the handler returns at once.
    void send_request(const tavrix::Request& request);

    // Shows what the device's latest answers say.
    void show_device_state(const tavrix::LatestState& latest);

    // "Connected to" and the address, and for how long polls have gone
    // unanswered once that counts.
    void show_connected_status();
    ElidingStatusBar* status_bar() const;

    // The link reports nothing more to the window, and goes by itself once
    // its thread is done.
    void release_link();
    // Says in the status bar's tooltip how and when the last link ended.
    void tell_end(const QString& how);

    // Runs a handler; an error that leaves it goes to the error box.
    template <typename Handler>
    void run(Handler&& handler);

    // Binds a control's signal to a handler that takes the control as sender.
    template <typename Sender, typename Signal>
    void bind(Sender* sender, Signal signal, void (Ttavrix_ascii_client::*handler)(QObject*));

    std::unique_ptr<Ui::Ttavrix_ascii_client> ui;
    QTimer* timer_polling = nullptr;
    std::uint32_t polling_interval_ = 250;
    // The link to the device, from the click of Connect to its end; none
    // otherwise. A child of the window, as are links still closing.
    WindowSession* ClientSocket = nullptr;
    TrafficTrace* const trace_;
    bool quiet_told_ = false;  // the trace has the present "no answer" note
    QString connected_to_;  // the address as typed when the link came up; empty while not connected
    AnswerWatch answers_;
    QTimer* quiet_check_ = nullptr;  // while connected: when the status text can next change
};
