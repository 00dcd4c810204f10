#include "window_fixture.h"

#include <QIcon>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

namespace {

struct ProgramRun {
    int status = -1;
    QString out, err;
};

// The program as built, with `environment` less the variables named in `unset`.
ProgramRun run_program(const QStringList& arguments, const QStringList& unset = {})
{
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& name : unset)
        environment.remove(name);
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(TAVRIX_WINDOW_PATH), arguments);
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished();
    }
    return {program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1,
            QString::fromLocal8Bit(program.readAllStandardOutput()),
            QString::fromLocal8Bit(program.readAllStandardError())};
}

TEST(WindowProgramTest, DashHIsHelp)
{
    const ProgramRun help = run_program({QStringLiteral("--help")});
    const ProgramRun h = run_program({QStringLiteral("-h")});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: tavrix-ascii-client"))) << help.out.toStdString();
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);
}

TEST(WindowProgramTest, WithoutADisplayItSaysSoInOneLineAndHowToNameOne)
{
    const ProgramRun run = run_program({}, {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                                     QStringLiteral("QT_QPA_PLATFORM")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, QString());
    EXPECT_EQ(run.err.count(u'\n'), 1) << run.err.toStdString();
    EXPECT_TRUE(run.err.endsWith(u'\n'));
    EXPECT_TRUE(run.err.contains(QStringLiteral("DISPLAY"))) << run.err.toStdString();
}

TEST_F(WindowTest, TheWindowHasItsIconWithoutAnInstalledTheme)
{
    const QImage icon = window->windowIcon().pixmap(32, 32).toImage();
    ASSERT_FALSE(icon.isNull());
    int drawn = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x)
            drawn += qAlpha(icon.pixel(x, y)) > 0 ? 1 : 0;
    }
    EXPECT_GT(drawn, icon.width() * icon.height() / 2) << "most of the icon is drawn";
}

}  // namespace
