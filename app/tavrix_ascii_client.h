#pragma once

#include "net/tcp_client.h"
#include "net/thread_component.h"
#include "protocol/request.h"
#include "reader/reader_event.h"

#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <vector>

class QTimer;

namespace Ui {
class Ttavrix_ascii_client;
}

namespace tavrix {
class HandOff;
class ResponseReader;
}  // namespace tavrix

// The one window: connection, outputs, inputs, counters and polling of one
// Tavrix device. Every action is a handler bound to one event of a control.
class Ttavrix_ascii_client : public QMainWindow {
    Q_OBJECT
public:
    explicit Ttavrix_ascii_client(QWidget* parent = nullptr);
    ~Ttavrix_ascii_client() override;

    // The polling period in force, in milliseconds (0: no ticks).
    std::uint32_t polling_interval() const { return polling_interval_; }
    QTimer* polling_timer() const { return timer_polling; }
    // Whether the connection itself is open (the window may not show it yet).
    bool connection_open() const { return ClientSocket.Connected(); }

private:
    void FormCreate(QObject* sender);

    void bt_connectClick(QObject* sender);
    void bt_disconnectClick(QObject* sender);
    void ClientSocketConnected();
    void ClientSocketDisconnected();

    void cb_outputMouseUp(QObject* sender);
    void bt_outputs_readClick(QObject* sender);
    void bt_inputs_readClick(QObject* sender);
    void bt_counter_readClick(QObject* sender);
    void bt_counter_clearClick(QObject* sender);
    void bt_counter_readallClick(QObject* sender);
    void bt_counter_clearallClick(QObject* sender);

    void timer_pollingTimer(QObject* sender);
    void ed_intervalChange(QObject* sender);

    // One step of the reader of the current connection, on the reader thread.
    void ClientSocketThreadRun(tavrix::ResponseReader& reader);

    // The one way a request is written: the password as it stands now, one write.
    void send_request(const tavrix::Request& request);

    // Applies what the reader has handed over, on the UI thread, in order.
    void apply_reader_events(std::uint64_t connection);
    void apply(const tavrix::ReaderEvent& event);

    // Binds a control's signal to a handler that takes the control as sender.
    template <typename Sender, typename Signal>
    void bind(Sender* sender, Signal signal, void (Ttavrix_ascii_client::*handler)(QObject*));

    std::unique_ptr<Ui::Ttavrix_ascii_client> ui;
    tavrix::net::TcpClient ClientSocket;
    QTimer* timer_polling = nullptr;
    std::uint32_t polling_interval_ = 250;
    std::unique_ptr<tavrix::net::ThreadComponent> ClientSocketThread;

    // The hand-off of the current connection; each connection gets its own,
    // so nothing of an earlier one can reach the window.
    std::shared_ptr<tavrix::HandOff> hand_off_;
    // Results taken from the hand-off and not yet applied, from connection
    // number taken_from_.
    std::vector<tavrix::ReaderEvent> taken_events_;
    std::size_t next_event_ = 0;
    std::uint64_t taken_from_ = 0;
    std::uint64_t connection_number_ = 0;
};
