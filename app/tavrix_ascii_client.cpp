#include "app/tavrix_ascii_client.h"

#include "app/error_box.h"
#include "app/input_blocker.h"
#include "app/qt_text.h"
#include "protocol/encoding.h"
#include "protocol/integer_text.h"
#include "ui_tavrix_ascii_client.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFont>
#include <QTimer>

#include <climits>
#include <stdexcept>

using tavrix::Request;

namespace {

std::u16string_view view(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

std::int32_t to_int32(const QString& text)
{
    const std::optional<std::int32_t> value = parse_int32(view(text));
    if (!value)
        throw std::runtime_error(QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString());
    return *value;
}

}  // namespace

template <typename Handler>
void Ttavrix_ascii_client::run(Handler&& handler)
{
    try {
        handler();
    } catch (...) {
        // A close requested while the handler was blocked (a click's send
        // waiting for the device) may still be queued: it goes first, and
        // then the error of the operation it cut short isn't shown.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        if (!closing_)
            run_handler(this, [] { throw; });
    }
}

template <typename Sender, typename Signal>
void Ttavrix_ascii_client::bind(Sender* sender, Signal signal, void (Ttavrix_ascii_client::*handler)(QObject*))
{
    connect(sender, signal, this, [this, sender, handler] { run([&] { (this->*handler)(sender); }); });
}

Ttavrix_ascii_client::Ttavrix_ascii_client(QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::Ttavrix_ascii_client>())
{
    ui->setupUi(this);

    // A standard sans-serif, 11 pixels high, in place of the classic dialog
    // face; the status bar keeps the desktop's own font.
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    ui->centralwidget->setFont(font);
    for (QLabel* label : {ui->lb_counter0, ui->lb_counter1, ui->lb_counterall, ui->Label1, ui->Label2, ui->lb_port,
                          ui->lb_password})
        label->adjustSize();
    // Qt's edit boxes stop at 32767 characters by default; these take any length.
    for (QLineEdit* edit : {ui->ed_counter0, ui->ed_counter1, ui->ed_interval, ui->ed_ip, ui->ed_port,
                            ui->ed_password})
        edit->setMaxLength(INT_MAX);

    // The status bar's own height follows the style (22 pixels here); the
    // window keeps it to 21 along its bottom edge.
    statusBar()->setFixedHeight(21);

    timer_polling = new QTimer(this);
    timer_polling->setObjectName(QStringLiteral("timer_polling"));
    // Qt's default coarse timer may fire up to 5 % early or late; polling keeps
    // its period to the millisecond.
    timer_polling->setTimerType(Qt::PreciseTimer);
    timer_polling->setInterval(static_cast<int>(polling_interval_));

    ClientSocket.OnConnected = [this] { ClientSocketConnected(); };
    ClientSocket.OnDisconnected = [this] { ClientSocketDisconnected(); };
    ClientSocket.WaitForConnect = [this](tavrix::net::ConnectAttempt& attempt) { return wait_for_connect(attempt); };

    bind(ui->bt_connect, &QPushButton::clicked, &Ttavrix_ascii_client::bt_connectClick);
    bind(ui->bt_disconnect, &QPushButton::clicked, &Ttavrix_ascii_client::bt_disconnectClick);
    bind(ui->cb_output0, &MouseUpCheckBox::mouseUp, &Ttavrix_ascii_client::cb_outputMouseUp);
    bind(ui->cb_output1, &MouseUpCheckBox::mouseUp, &Ttavrix_ascii_client::cb_outputMouseUp);
    bind(ui->bt_outputs_read, &QPushButton::clicked, &Ttavrix_ascii_client::bt_outputs_readClick);
    bind(ui->bt_inputs_read, &QPushButton::clicked, &Ttavrix_ascii_client::bt_inputs_readClick);
    bind(ui->bt_counter_read0, &QPushButton::clicked, &Ttavrix_ascii_client::bt_counter_readClick);
    bind(ui->bt_counter_read1, &QPushButton::clicked, &Ttavrix_ascii_client::bt_counter_readClick);
    bind(ui->bt_counter_clear0, &QPushButton::clicked, &Ttavrix_ascii_client::bt_counter_clearClick);
    bind(ui->bt_counter_clear1, &QPushButton::clicked, &Ttavrix_ascii_client::bt_counter_clearClick);
    bind(ui->bt_counter_readall, &QPushButton::clicked, &Ttavrix_ascii_client::bt_counter_readallClick);
    bind(ui->bt_counter_clearall, &QPushButton::clicked, &Ttavrix_ascii_client::bt_counter_clearallClick);
    bind(timer_polling, &QTimer::timeout, &Ttavrix_ascii_client::timer_pollingTimer);
    bind(ui->ed_interval, &QLineEdit::textChanged, &Ttavrix_ascii_client::ed_intervalChange);

    run([this] { FormCreate(this); });
    timer_polling->start();
}

Ttavrix_ascii_client::~Ttavrix_ascii_client()
{
    // The connection goes first, without the disconnect handling; that releases
    // the reader, which must have ended before any control is destroyed.
    timer_polling->stop();
    ClientSocket.OnDisconnected = nullptr;
    ClientSocket.Disconnect();
    session_.reset();
}

void Ttavrix_ascii_client::closeEvent(QCloseEvent* event)
{
    // A close request while a connect attempt runs ends the attempt; the
    // window then closes as usual.
    closing_ = true;
    if (connect_wait_)
        connect_wait_->quit();
    QMainWindow::closeEvent(event);
}

void Ttavrix_ascii_client::FormCreate(QObject*)
{
    ClientSocketThread = std::make_unique<tavrix::net::ThreadComponent>();
    statusBar()->showMessage(QStringLiteral("No Connection"));
    ui->bt_disconnect->setEnabled(false);
    ui->gb_io->setEnabled(false);
    ui->ed_ip->setFocus();
}

// --- Connection

void Ttavrix_ascii_client::bt_connectClick(QObject*)
{
    const QString host = ui->ed_ip->text();
    if (host.isEmpty())
        return;
    ClientSocket.Host = host.toStdString();
    const std::int32_t port = to_int32(ui->ed_port->text());
    // Stored as is, a number outside the port range would quietly become
    // another port; 0 is left to the client, which asks for a port.
    if (port < 0 || port > 65535)
        throw std::runtime_error("Port " + std::to_string(port) + " is out of range: a port is a number from 1 to 65535");
    ClientSocket.Port = static_cast<std::uint16_t>(port);
    statusBar()->showMessage(QStringLiteral("Connecting to ") + host);
    try {
        ClientSocket.Connect();
    } catch (...) {
        statusBar()->showMessage(QStringLiteral("No Connection"));
        throw;
    }
}

bool Ttavrix_ascii_client::wait_for_connect(tavrix::net::ConnectAttempt& attempt)
{
    QEventLoop loop;
    InputBlocker blocker(this);
    attempt.notify_when_finished(
        [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(attempt.deadline() - std::chrono::steady_clock::now());
    QTimer::singleShot(std::max<std::chrono::milliseconds::rep>(left.count(), 0), Qt::PreciseTimer, &loop,
                       &QEventLoop::quit);
    connect_wait_ = &loop;
    if (!closing_)
        loop.exec();
    connect_wait_ = nullptr;
    attempt.notify_when_finished(nullptr);  // no call to the loop after it has gone
    return !closing_;
}

void Ttavrix_ascii_client::bt_disconnectClick(QObject*)
{
    ClientSocket.Disconnect();
}

void Ttavrix_ascii_client::ClientSocketConnected()
{
    // A fresh session per connection: nothing of an unfinished frame carries over.
    session_ = std::make_unique<ReaderSession>(
        ClientSocket.take_read_end(), *ClientSocketThread,
        [this](tavrix::ResponseReader& reader) { ClientSocketThreadRun(reader); },
        [this](const tavrix::ShownState& shown) { show_device_state(shown); },
        // The device closed the connection or it broke: back to not
        // connected, without a message.
        [this] { run([this] { ClientSocketDisconnected(); }); });

    statusBar()->showMessage(QStringLiteral("Connected to ") + ui->ed_ip->text());
    ui->bt_connect->setEnabled(false);
    ui->bt_disconnect->setEnabled(true);
    ui->gb_io->setEnabled(true);
}

void Ttavrix_ascii_client::ClientSocketDisconnected()
{
    // Ending the session stops the reader and waits the moment it takes to
    // end, so that the connection's thread and descriptor go with the link.
    session_.reset();
    ClientSocket.Disconnect();
    statusBar()->showMessage(QStringLiteral("No Connection"));
    ui->bt_connect->setEnabled(true);
    ui->bt_disconnect->setEnabled(false);
    ui->gb_io->setEnabled(false);
}

// --- Requests

void Ttavrix_ascii_client::send_request(const Request& request, Delivery delivery)
{
    const QString password = ui->ed_password->text();
    const std::string bytes = tavrix::encode_ascii(tavrix::build_request(request, view(password)));
    if (delivery == Delivery::wait_for_room)
        ClientSocket.Write(bytes);
    else
        ClientSocket.TryWrite(bytes);
}

void Ttavrix_ascii_client::cb_outputMouseUp(QObject* sender)
{
    const bool first = sender == ui->cb_output0;
    const QCheckBox* box = first ? ui->cb_output0 : ui->cb_output1;
    send_request(Request::output_switch(first ? 0 : 1, box->isChecked()));
}

void Ttavrix_ascii_client::bt_outputs_readClick(QObject*)
{
    send_request(Request::output_read());
}

void Ttavrix_ascii_client::bt_inputs_readClick(QObject*)
{
    send_request(Request::input_read());
}

void Ttavrix_ascii_client::bt_counter_readClick(QObject* sender)
{
    send_request(Request::counter_read(sender == ui->bt_counter_read0 ? 0 : 1));
}

void Ttavrix_ascii_client::bt_counter_clearClick(QObject* sender)
{
    send_request(Request::counter_clear(sender == ui->bt_counter_clear0 ? 0 : 1));
}

void Ttavrix_ascii_client::bt_counter_readallClick(QObject*)
{
    send_request(Request::all_counters_read());
}

void Ttavrix_ascii_client::bt_counter_clearallClick(QObject*)
{
    send_request(Request::all_counters_clear());
}

// --- Polling

// A tick never waits: while the device takes no data, its requests are
// skipped (the next tick asks again), so polling neither piles up nor blocks.
void Ttavrix_ascii_client::timer_pollingTimer(QObject*)
{
    // The rest of a request the device took only in part goes out first,
    // also when nothing is polled any more.
    if (ClientSocket.Connected())
        ClientSocket.Flush();
    if (ClientSocket.Connected() && ui->cb_output_polling->isChecked())
        send_request(Request::output_read(), Delivery::skip_when_busy);
    if (ClientSocket.Connected() && ui->cb_input_polling->isChecked())
        send_request(Request::input_read(), Delivery::skip_when_busy);
    if (ClientSocket.Connected() && ui->cb_counter_polling->isChecked())
        send_request(Request::all_counters_read(), Delivery::skip_when_busy);
}

void Ttavrix_ascii_client::ed_intervalChange(QObject*)
{
    const auto interval = static_cast<std::uint32_t>(to_int32(ui->ed_interval->text()));
    if (interval == polling_interval_)
        return;
    polling_interval_ = interval;
    // QTimer takes a signed int and reads 0 as "whenever idle": 0 and periods
    // beyond what it can hold (about 24.8 days) mean no ticks at all.
    if (interval == 0 || interval > static_cast<std::uint32_t>(INT_MAX))
        timer_polling->stop();
    else
        timer_polling->start(static_cast<int>(interval));
}

// --- Reader

void Ttavrix_ascii_client::ClientSocketThreadRun(tavrix::ResponseReader& reader)
{
    reader.step();
}

void Ttavrix_ascii_client::show_device_state(const tavrix::ShownState& shown)
{
    if (shown.outputs) {
        ui->cb_output0->setChecked(shown.outputs->output0);
        ui->cb_output1->setChecked(shown.outputs->output1);
    }
    if (shown.inputs) {
        ui->cb_input0->setChecked(shown.inputs->input0);
        ui->cb_input1->setChecked(shown.inputs->input1);
    }
    if (shown.counter[0])
        ui->ed_counter0->setText(to_qstring(*shown.counter[0]));
    if (shown.counter[1])
        ui->ed_counter1->setText(to_qstring(*shown.counter[1]));
}
