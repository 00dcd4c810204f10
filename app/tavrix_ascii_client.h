#pragma once

#include "app/reader_session.h"
#include "net/tcp_client.h"
#include "net/thread_component.h"
#include "protocol/request.h"
#include "app/shown_state.h"

#include <QMainWindow>

#include <cstdint>
#include <memory>
#include <vector>

class QEventLoop;
class QTimer;

namespace Ui {
class Ttavrix_ascii_client;
}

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

protected:
    void closeEvent(QCloseEvent* event) override;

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

    // The one way a request is written: the password as it stands now, one
    // write. A clicked request waits for room; a polling one is skipped when
    // there is none.
    enum class Delivery { wait_for_room, skip_when_busy };
    void send_request(const tavrix::Request& request, Delivery delivery = Delivery::wait_for_room);

    // Waits for a connect attempt with the window alive: painting, timers and
    // a close request go on, user input to the window is dropped. Returns
    // false when the window is closing and the attempt is to be given up.
    bool wait_for_connect(tavrix::net::ConnectAttempt& attempt);

    // Shows what the reader's results leave to be shown, on the UI thread.
    void show_device_state(const tavrix::ShownState& shown);

    // Runs a handler; an error that leaves it goes to the error box, unless
    // the window is closing, when the error of an operation cut short by the
    // close is of no more interest.
    template <typename Handler>
    void run(Handler&& handler);

    // Binds a control's signal to a handler that takes the control as sender.
    template <typename Sender, typename Signal>
    void bind(Sender* sender, Signal signal, void (Ttavrix_ascii_client::*handler)(QObject*));

    std::unique_ptr<Ui::Ttavrix_ascii_client> ui;
    tavrix::net::TcpClient ClientSocket;
    QTimer* timer_polling = nullptr;
    std::uint32_t polling_interval_ = 250;
    std::unique_ptr<tavrix::net::ThreadComponent> ClientSocketThread;

    // The reading side of the current connection; none while not connected.
    std::unique_ptr<ReaderSession> session_;
    // The loop that waits for a connect attempt, while one runs.
    QEventLoop* connect_wait_ = nullptr;
    bool closing_ = false;
};
