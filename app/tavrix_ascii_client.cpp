#include "app/tavrix_ascii_client.h"

#include "app/error_box.h"
#include "app/integer_text.h"
#include "protocol/encoding.h"
#include "reader/hand_off.h"
#include "reader/response_reader.h"
#include "ui_tavrix_ascii_client.h"

#include <QElapsedTimer>
#include <QFont>
#include <QTimer>

#include <climits>
#include <stdexcept>

using tavrix::Request;

namespace {

// Results waiting for the window at most; past that the reader waits, and the
// device is slowed down by TCP.
constexpr std::size_t hand_off_capacity = 2048;

// Longest stretch the window spends applying results before it attends to
// other events.
constexpr qint64 apply_slice_ms = 4;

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

template <typename Sender, typename Signal>
void Ttavrix_ascii_client::bind(Sender* sender, Signal signal, void (Ttavrix_ascii_client::*handler)(QObject*))
{
    connect(sender, signal, this, [this, sender, handler] { run_handler(this, [&] { (this->*handler)(sender); }); });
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
    for (QLineEdit* edit : {ui->ed_counter0, ui->ed_counter1, ui->ed_interval, ui->ed_ip, ui->ed_port,
                            ui->ed_password})
        edit->setMaxLength(INT_MAX);

    timer_polling = new QTimer(this);
    timer_polling->setObjectName(QStringLiteral("timer_polling"));
    timer_polling->setTimerType(Qt::PreciseTimer);
    timer_polling->setInterval(static_cast<int>(polling_interval_));

    ClientSocket.OnConnected = [this] { ClientSocketConnected(); };
    ClientSocket.OnDisconnected = [this] { ClientSocketDisconnected(); };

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

    run_handler(this, [this] { FormCreate(this); });
    timer_polling->start();
}

Ttavrix_ascii_client::~Ttavrix_ascii_client()
{
    // The connection goes first, without the disconnect handling; that releases
    // the reader, which must have ended before any control is destroyed.
    timer_polling->stop();
    ClientSocket.OnDisconnected = nullptr;
    ClientSocket.Disconnect();
    if (hand_off_)
        hand_off_->cancel();
    if (ClientSocketThread)
        ClientSocketThread->stop_and_wait();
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
    ClientSocket.Connect();
}

void Ttavrix_ascii_client::bt_disconnectClick(QObject*)
{
    ClientSocket.Disconnect();
}

void Ttavrix_ascii_client::ClientSocketConnected()
{
    const std::uint64_t number = ++connection_number_;
    hand_off_ = std::make_shared<tavrix::HandOff>(hand_off_capacity, [this, number] {
        QMetaObject::invokeMethod(this, [this, number] { apply_reader_events(number); }, Qt::QueuedConnection);
    });
    // A fresh reader per connection: nothing of an unfinished frame carries over.
    auto reader = std::make_shared<tavrix::ResponseReader>(ClientSocket.connection(), *hand_off_);
    ClientSocketThread->set_on_run([this, reader, keep = hand_off_] { ClientSocketThreadRun(*reader); });
    ClientSocketThread->set_active(true);

    statusBar()->showMessage(QStringLiteral("Connected to ") + ui->ed_ip->text());
    ui->bt_connect->setEnabled(false);
    ui->bt_disconnect->setEnabled(true);
    ui->gb_io->setEnabled(true);
}

void Ttavrix_ascii_client::ClientSocketDisconnected()
{
    ClientSocketThread->set_active(false);
    if (hand_off_) {
        hand_off_->cancel();
        hand_off_.reset();
    }
    ClientSocket.Disconnect();
    statusBar()->showMessage(QStringLiteral("No Connection"));
    ui->bt_connect->setEnabled(true);
    ui->bt_disconnect->setEnabled(false);
    ui->gb_io->setEnabled(false);
}

// --- Requests

void Ttavrix_ascii_client::send_request(const Request& request)
{
    const QString password = ui->ed_password->text();
    ClientSocket.Write(tavrix::encode_ascii(tavrix::build_request(request, view(password))));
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

void Ttavrix_ascii_client::timer_pollingTimer(QObject*)
{
    if (ClientSocket.Connected() && ui->cb_output_polling->isChecked())
        send_request(Request::output_read());
    if (ClientSocket.Connected() && ui->cb_input_polling->isChecked())
        send_request(Request::input_read());
    if (ClientSocket.Connected() && ui->cb_counter_polling->isChecked())
        send_request(Request::all_counters_read());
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

void Ttavrix_ascii_client::apply_reader_events(std::uint64_t connection)
{
    if (connection != connection_number_ || !hand_off_)
        return;
    if (taken_from_ != connection || next_event_ == taken_events_.size()) {
        taken_from_ = connection;
        next_event_ = 0;
        hand_off_->take(taken_events_);
    }
    // A long run of results is applied a slice at a time, so that input,
    // painting and timers get their turn in between.
    const std::shared_ptr<tavrix::HandOff> hand_off = hand_off_;
    QElapsedTimer slice;
    slice.start();
    while (next_event_ < taken_events_.size()) {
        if (slice.hasExpired(apply_slice_ms)) {
            QMetaObject::invokeMethod(
                this, [this, connection] { apply_reader_events(connection); }, Qt::QueuedConnection);
            return;
        }
        apply(taken_events_[next_event_++]);
        if (hand_off_ != hand_off)
            return;  // the link ended with that one
    }
}

void Ttavrix_ascii_client::apply(const tavrix::ReaderEvent& event)
{
    auto text = [](const std::u16string& value) {
        return QString::fromUtf16(value.data(), static_cast<qsizetype>(value.size()));
    };
    if (const auto* outputs = std::get_if<tavrix::OutputStates>(&event)) {
        ui->cb_output0->setChecked(outputs->output0);
        ui->cb_output1->setChecked(outputs->output1);
    } else if (const auto* inputs = std::get_if<tavrix::InputStates>(&event)) {
        ui->cb_input0->setChecked(inputs->input0);
        ui->cb_input1->setChecked(inputs->input1);
    } else if (const auto* counter = std::get_if<tavrix::CounterValue>(&event)) {
        (counter->index == 0 ? ui->ed_counter0 : ui->ed_counter1)->setText(text(counter->text));
    } else if (const auto* counters = std::get_if<tavrix::BothCounterValues>(&event)) {
        ui->ed_counter0->setText(text(counters->counter0));
        ui->ed_counter1->setText(text(counters->counter1));
    } else if (std::holds_alternative<tavrix::LinkEnded>(event)) {
        // The device closed the connection or it broke: back to not connected,
        // without a message.
        run_handler(this, [this] { ClientSocketDisconnected(); });
    }
}
