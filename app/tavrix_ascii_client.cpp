#include "app/tavrix_ascii_client.h"

#include "app/eliding_status_bar.h"
#include "app/error_box.h"
#include "app/group_box_style.h"
#include "app/qt_text.h"
#include "app/traffic_trace.h"
#include "app/window_session.h"
#include "net/net_error.h"
#include "protocol/integer_text.h"
#include "ui_tavrix_ascii_client.h"

#include <QDir>
#include <QFont>
#include <QIcon>
#include <QLineEdit>
#include <QTimer>

#include <climits>
#include <utility>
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

QIcon built_in_icon()
{
    QIcon icon;
    const QDir sizes(QStringLiteral(":/icons"));
    for (const QString& file : sizes.entryList())
        icon.addFile(sizes.filePath(file));
    return icon;
}

}  // namespace

template <typename Handler>
void Ttavrix_ascii_client::run(Handler&& handler)
{
    run_handler(this, std::forward<Handler>(handler));
}

template <typename Sender, typename Signal>
void Ttavrix_ascii_client::bind(Sender* sender, Signal signal, void (Ttavrix_ascii_client::*handler)(QObject*))
{
    connect(sender, signal, this, [this, sender, handler] { run([&] { (this->*handler)(sender); }); });
}

Ttavrix_ascii_client::Ttavrix_ascii_client(QWidget* parent, TrafficTrace* trace)
    : QMainWindow(parent), ui(std::make_unique<Ui::Ttavrix_ascii_client>()), trace_(trace)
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
    for (QLineEdit* edit : {static_cast<QLineEdit*>(ui->ed_counter0), static_cast<QLineEdit*>(ui->ed_counter1),
                            ui->ed_interval, ui->ed_ip, ui->ed_port, ui->ed_password})
        edit->setMaxLength(INT_MAX);

    // The status bar's own height follows the style (22 pixels here); the
    // window keeps it to 21 along its bottom edge.
    statusBar()->setFixedHeight(21);
    // A screen reader reads the status bar by its name (and announces a new
    // one), so the name is the message it shows.
    connect(statusBar(), &QStatusBar::messageChanged, statusBar(), &QWidget::setAccessibleName);
    auto* group_style = new GroupBoxStyle;  // over a copy of the application's style
    group_style->setParent(this);
    for (QGroupBox* group : {ui->gb_io, ui->gb_connection})
        group->setStyle(group_style);
    // The icon the package installs, or the same one built in where the theme
    // has none (a build, or a desktop without it).
    setWindowIcon(QIcon::fromTheme(QStringLiteral("io.tavrix.AsciiClient"), built_in_icon()));

    timer_polling = new QTimer(this);
    timer_polling->setObjectName(QStringLiteral("timer_polling"));
    // Qt's default coarse timer may fire up to 5 % early or late; polling keeps
    // its period to the millisecond.
    timer_polling->setTimerType(Qt::PreciseTimer);
    timer_polling->setInterval(static_cast<int>(polling_interval_));
    quiet_check_ = new QTimer(this);
    quiet_check_->setSingleShot(true);
    quiet_check_->setTimerType(Qt::PreciseTimer);
    connect(quiet_check_, &QTimer::timeout, this, &Ttavrix_ascii_client::show_connected_status);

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
    // Links go first, without the disconnect handling, each within its drain.
    timer_polling->stop();
    qDeleteAll(findChildren<WindowSession*>(Qt::FindDirectChildrenOnly));
}

ElidingStatusBar* Ttavrix_ascii_client::status_bar() const
{
    return static_cast<ElidingStatusBar*>(statusBar());
}

bool Ttavrix_ascii_client::connection_open() const
{
    return ClientSocket && ClientSocket->session().open();
}

void Ttavrix_ascii_client::FormCreate(QObject*)
{
    statusBar()->showMessage(QStringLiteral("No Connection"));
    ui->bt_disconnect->setEnabled(false);
    ui->gb_io->setEnabled(false);
    ui->ed_ip->setFocus();
}

// --- Connection

// Starts the attempt and returns; the link reports how it went. Until then
// nothing that could start or change a connection takes input.
void Ttavrix_ascii_client::bt_connectClick(QObject*)
{
    const QString host = ui->ed_ip->text();
    if (host.isEmpty() || ClientSocket)
        return;
    const std::int32_t port = to_int32(ui->ed_port->text());
    // Stored as is, a number outside the port range would quietly become
    // another port; 0 is left to the link, which asks for a port.
    if (port < 0 || port > 65535)
        throw std::runtime_error("Port " + std::to_string(port) + " is out of range: a port is a number from 1 to 65535");
    if (trace_)
        trace_->note("connecting to " + host.toStdString() + " port " + std::to_string(port));
    ClientSocket = new WindowSession(host.toStdString(), static_cast<std::uint16_t>(port), trace_, this);
    connect(ClientSocket, &WindowSession::connected, this, [this] { run([this] { ClientSocketConnected(); }); });
    connect(ClientSocket, &WindowSession::failed, this,
            [this](const QString& message) { run([&] { ClientSocketConnectFailed(message); }); });
    connect(ClientSocket, &WindowSession::shown, this, &Ttavrix_ascii_client::show_device_state);
    connect(ClientSocket, &WindowSession::ended, this,
            [this](const QString& cause, bool request_lost) { run([&] { ClientSocketEnded(cause, request_lost); }); });
    statusBar()->setToolTip({});
    status_bar()->show_address(QStringLiteral("Connecting to "), host);
    for (QWidget* control : {static_cast<QWidget*>(ui->bt_connect), static_cast<QWidget*>(ui->ed_ip),
                             static_cast<QWidget*>(ui->ed_port)})
        control->setEnabled(false);
}

void Ttavrix_ascii_client::bt_disconnectClick(QObject*)
{
    if (!ClientSocket)
        return;
    // Nothing more goes out; the link finishes what it must off this thread.
    ClientSocket->close();
    if (trace_)
        trace_->note("disconnected by the user");
    ClientSocketDisconnected();
    tell_end(QStringLiteral("Disconnected"));
}

void Ttavrix_ascii_client::ClientSocketConnected()
{
    connected_to_ = ui->ed_ip->text();
    answers_.answered(AnswerWatch::Clock::now());
    show_connected_status();
    ui->ed_ip->setEnabled(true);
    ui->ed_port->setEnabled(true);
    ui->bt_connect->setEnabled(false);
    ui->bt_disconnect->setEnabled(true);
    ui->gb_io->setEnabled(true);
}

void Ttavrix_ascii_client::ClientSocketConnectFailed(const QString& message)
{
    ClientSocketDisconnected();
    tell_end(QStringLiteral("Failed: ") + message);
    throw tavrix::net::NetError(message.toStdString());
}

// The device closed the connection or it broke: back to not connected, with
// a message only when a request of the user's was lost with it.
void Ttavrix_ascii_client::ClientSocketEnded(const QString& cause, bool request_lost)
{
    ClientSocketDisconnected();
    tell_end(QStringLiteral("Ended: ") + cause);
    if (request_lost)
        throw tavrix::net::NetError(cause.toStdString());
}

void Ttavrix_ascii_client::tell_end(const QString& how)
{
    statusBar()->setToolTip(QStringLiteral("%1 (at %2)").arg(
        how, QString::fromStdString(time_of_day(std::chrono::system_clock::now()))));
}

void Ttavrix_ascii_client::ClientSocketDisconnected()
{
    release_link();
    quiet_check_->stop();
    connected_to_.clear();
    statusBar()->showMessage(QStringLiteral("No Connection"));
    ui->ed_ip->setEnabled(true);
    ui->ed_port->setEnabled(true);
    ui->bt_connect->setEnabled(true);
    ui->bt_disconnect->setEnabled(false);
    ui->gb_io->setEnabled(false);
}

void Ttavrix_ascii_client::release_link()
{
    if (!ClientSocket)
        return;
    ClientSocket->disconnect(this);
    ClientSocket = nullptr;
}

// --- Requests

void Ttavrix_ascii_client::send_request(const Request& request)
{
    if (!ClientSocket)
        throw tavrix::net::ConnectionClosedError();
    ClientSocket->session().send(request, view(ui->ed_password->text()));
    // A device need not answer a switch or a clear; it answers every read.
    using tavrix::RequestKind;
    if (request.kind != RequestKind::OutputSwitch && request.kind != RequestKind::CounterClear &&
        request.kind != RequestKind::AllCountersClear) {
        answers_.read_asked(AnswerWatch::Clock::now());
        show_connected_status();
    }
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

// A tick never waits: until the device has answered the previous tick's
// reads, or a second has passed, it is skipped and the next asks again. So a
// click waits behind at most one tick's requests, and a device that catches
// up gets no burst of saved-up polls.
void Ttavrix_ascii_client::timer_pollingTimer(QObject*)
{
    if (!ClientSocket)
        return;
    Request reads[3];
    std::size_t count = 0;
    if (ui->cb_output_polling->isChecked())
        reads[count++] = Request::output_read();
    if (ui->cb_input_polling->isChecked())
        reads[count++] = Request::input_read();
    if (ui->cb_counter_polling->isChecked())
        reads[count++] = Request::all_counters_read();
    if (count > 0)
        ClientSocket->session().poll({reads, count}, view(ui->ed_password->text()));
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

// --- Answers

void Ttavrix_ascii_client::show_device_state(const tavrix::LatestState& latest)
{
    if (latest.outputs) {
        ui->cb_output0->setChecked(latest.outputs->output0);
        ui->cb_output1->setChecked(latest.outputs->output1);
    }
    if (latest.inputs) {
        ui->cb_input0->setChecked(latest.inputs->input0);
        ui->cb_input1->setChecked(latest.inputs->input1);
    }
    // Given focus, a value longer than its box shows its first digits, not its last.
    if (latest.counter[0]) {
        ui->ed_counter0->setText(to_qstring(*latest.counter[0]));
        ui->ed_counter0->setCursorPosition(0);
    }
    if (latest.counter[1]) {
        ui->ed_counter1->setText(to_qstring(*latest.counter[1]));
        ui->ed_counter1->setCursorPosition(0);
    }
    answers_.answered(AnswerWatch::Clock::now());
    show_connected_status();
}

// A device that stops answering while its connection stays up (a hung
// program, or a wrong password, which it ignores) would otherwise leave
// frozen values looking live. Nothing is cleared or closed: it is only said.
void Ttavrix_ascii_client::show_connected_status()
{
    if (connected_to_.isEmpty())
        return;
    const bool polling = ui->cb_output_polling->isChecked() || ui->cb_input_polling->isChecked() ||
                         ui->cb_counter_polling->isChecked();
    QString note;
    const auto now = AnswerWatch::Clock::now();
    const tavrix::AnswerPolicy polls =
        ClientSocket ? ClientSocket->session().answers() : tavrix::AnswerPolicy(AnswerWatch::poll_rules);
    const auto quiet = answers_.quiet_for(now, polling, polls);
    if (quiet)
        note = QStringLiteral(" \u2014 no answer for %1 s").arg(*quiet);
    if (trace_ && quiet && !quiet_told_)
        trace_->note("no answer for " + std::to_string(*quiet) + " s");
    quiet_told_ = quiet.has_value();
    status_bar()->show_address(QStringLiteral("Connected to "), connected_to_, note);
    // Looked at again when the text can next change, so that it turns when
    // the quiet starts to count and counts each second after it. A look already pending
    // is kept: an answer only moves that moment later, and the look then
    // sets the next one, so a flood of answers does not re-arm the timer.
    if (quiet_check_->isActive())
        return;
    quiet_check_->start(static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(answers_.next_change(now, polling, polls) - now).count()));
}
