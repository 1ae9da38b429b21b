/*
 * Checks the progress bar's text rules, its fill arithmetic, what it paints and when it repaints.
 * Painting is checked by rendering the widget into an image and comparing it pixel by pixel with a
 * picture built separately; one table of rows feeds both the text functions and the rendered bar.
 * Repaints are counted by an event filter on a shown widget, installed after the event loop has
 * run so that the paints of showing it stay out of the count. Each test that needs a bar makes its
 * own, so no state passes between tests.
 */
#include "textprogressctrl.h"

#include <QImage>
#include <QPainter>
#include <QtTest>
#include <algorithm>
#include <climits>

#include "guitestmain.h"

using namespace qmtools;

namespace {

const QColor kSentinel(255, 0, 255);  // never one of the bar's colours

QImage Render(CTextProgressCtrl& bar)
{
    QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
    // The bar is marked as painting every pixel itself, so any of this colour left afterwards is a
    // pixel it did not touch. The colour is opaque, so it reads back unchanged from the
    // premultiplied format.
    image.fill(kSentinel);
    // No background flag: only what the bar paints itself reaches the image.
    bar.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

// What the bar must look like: the expected text, centred, in the text colour
// of each side over that side's fill, the sides meeting at the fill's edge.
QImage ExpectedLook(const QString& text, const CTextProgressCtrl& bar, int edge)
{
    const auto side = [&](const QColor& ground, const QColor& ink) {
        QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(ground);
        QPainter painter(&image);
        painter.setFont(bar.font());
        painter.setPen(ink);
        painter.drawText(image.rect(), Qt::AlignCenter | Qt::TextSingleLine, text);
        return image;
    };
    // Both sides hold the whole text at the same place. Copying the first edge columns of one over
    // the other therefore makes the letters line up across the edge, as the bar's two clipped
    // drawings must.
    QImage look = side(bar.BackgroundColour(), bar.TextColourOnBackground());
    const QImage reached = side(bar.BarColour(), bar.TextColourOnBar());
    if (edge > 0)  // an empty source rectangle would mean the whole image
        QPainter(&look).drawImage(QPoint(0, 0), reached, QRect(0, 0, edge, bar.height()));
    return look;
}

// Walks the size of the first image and reads the second at the same places, so both must be
// equally large; here both take bar.size().
int CountDifferent(const QImage& a, const QImage& b)
{
    int count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            count += a.pixel(x, y) != b.pixel(x, y);
    return count;
}

class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // False passes the event on, so the watched bar still paints.
        return false;
    }
};

}  // namespace

class TextProgressCtrlTest : public QObject {
    Q_OBJECT

private slots:
    void textRules_data();
    void textRules();
    void renderedText_data();
    void renderedText();
    void emptyRangePaintsNothing();
    void fillAndTextColoursChangeAtTheEdge();
    void positionRepaintsOnlyWhenTheFillWidthChanges();
    void captionRepaintsOnlyWhenItChanges();
    void filledWidth_data();
    void filledWidth();
    void captionIntoBuffer_data();
    void captionIntoBuffer();
};

void TextProgressCtrlTest::textRules_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("lower");
    QTest::addColumn<int>("upper");
    QTest::addColumn<QString>("expected");

    const QString kernel = QStringLiteral("下载内核");
    QTest::newRow("caption half way") << kernel << 5 << 0 << 10 << kernel + "50%";
    QTest::newRow("caption at 0 alone") << kernel << 0 << 0 << 10 << kernel;
    QTest::newRow("empty caption at the end") << QString() << 10 << 0 << 10 << "100%";
    QTest::newRow("empty caption at 0") << QString() << 0 << 0 << 10 << QString();
    QTest::newRow("above the end, no caption") << QString() << 15 << 0 << 10 << "100%";
    QTest::newRow("above the end, caption") << kernel << 15 << 0 << 10 << kernel + "100%";
    QTest::newRow("below the start, caption") << kernel << -1 << 0 << 100 << kernel + "-1%";
    QTest::newRow("below the start, no caption") << QString() << -1 << 0 << 100 << QString();
    // 200 / 3 is 66.67, and the fraction is dropped.
    QTest::newRow("truncated, not rounded") << "a" << 2 << 0 << 3 << "a66%";
    // In floating point 0.29 * 100 comes out just below 29 and would truncate to 28.
    QTest::newRow("exact in integers") << "a" << 29 << 0 << 100 << "a29%";
    QTest::newRow("offset range") << "a" << 15 << 10 << 20 << "a50%";
    // The span from INT_MIN to INT_MAX is 4294967295, more than an int holds, so the differences
    // need a wider type.
    QTest::newRow("whole int range") << "a" << INT_MAX << INT_MIN << INT_MAX << "a100%";
    // The true value, INT_MIN times 100, does not fit an int; the result stops at INT_MIN.
    QTest::newRow("far below") << "a" << INT_MIN << 0 << 1 << "a-2147483648%";
}

void TextProgressCtrlTest::textRules()
{
    QFETCH(QString, caption);
    QFETCH(int, position);
    QFETCH(int, lower);
    QFETCH(int, upper);
    QFETCH(QString, expected);
    QCOMPARE(BuildProgressText(caption, ProgressPercent(position, lower, upper)), expected);
}

void TextProgressCtrlTest::renderedText_data()
{
    textRules_data();
}

// The same rules, read back from what the bar paints.
void TextProgressCtrlTest::renderedText()
{
    QFETCH(QString, caption);
    QFETCH(int, position);
    QFETCH(int, lower);
    QFETCH(int, upper);
    QFETCH(QString, expected);

    CTextProgressCtrl bar;
    bar.resize(344, 23);
    bar.SetWindowText(caption);
    bar.SetRange(lower, upper);
    bar.SetPos(position);

    const QImage image = Render(bar);
    // The same clamping as in paintEvent: position 15 of 10 gives 516 pixels and is held to 344,
    // and a negative fill becomes 0.
    const int edge = std::clamp(FilledWidth(bar.width(), position, lower, upper), 0, bar.width());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            QVERIFY2(image.pixel(x, y) != kSentinel.rgb(), "the bar leaves a pixel unpainted");

    QCOMPARE(CountDifferent(image, ExpectedLook(expected, bar, edge)), 0);
    if (!expected.isEmpty())  // the text is really there
        QVERIFY(CountDifferent(image, ExpectedLook(QString(), bar, edge)) > 0);
}

void TextProgressCtrlTest::emptyRangePaintsNothing()
{
    CTextProgressCtrl bar;
    bar.resize(200, 20);
    bar.SetWindowText(QStringLiteral("Download: kernel"));
    bar.SetRange(0, 0);
    bar.SetPos(-1);
    const QImage image = Render(bar);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            QCOMPARE(image.pixel(x, y), kSentinel.rgb());

    // A later proper range paints again.
    bar.SetRange(0, 10);
    // Position 5 of 10 fills 100 of the 200 pixels, so the top left corner lies in the fill.
    bar.SetPos(5);
    QCOMPARE(Render(bar).pixel(0, 0), bar.BarColour().rgb());
}

void TextProgressCtrlTest::fillAndTextColoursChangeAtTheEdge()
{
    CTextProgressCtrl bar;
    bar.resize(300, 24);
    // Full-block glyphs so that the text surely crosses the edge of the fill.
    bar.SetWindowText(QStringLiteral("████████"));
    bar.SetRange(0, 10);
    bar.SetPos(5);
    const QImage image = Render(bar);
    // Half of 300 pixels: columns 0 to 149 are filled and column 150 is the first of the
    // background.
    const int edge = 150;
    const int middle = image.height() / 2;

    // Far outside the text: plain fill on the left, background on the right.
    QCOMPARE(image.pixel(0, 0), bar.BarColour().rgb());
    QCOMPARE(image.pixel(edge - 1, 0), bar.BarColour().rgb());
    QCOMPARE(image.pixel(edge, 0), bar.BackgroundColour().rgb());
    QCOMPARE(image.pixel(image.width() - 1, 0), bar.BackgroundColour().rgb());
    // Inside the text, just either side of the edge: the text's two colours.
    QCOMPARE(image.pixel(edge - 1, middle), bar.TextColourOnBar().rgb());
    QCOMPARE(image.pixel(edge, middle), bar.TextColourOnBackground().rgb());
    // With equal colours the two checks above would pass without showing any change at the edge.
    QVERIFY(bar.TextColourOnBar() != bar.TextColourOnBackground());
}

void TextProgressCtrlTest::positionRepaintsOnlyWhenTheFillWidthChanges()
{
    CTextProgressCtrl bar;
    bar.resize(100, 20);
    // repaint() delivers paint events only to a visible widget, so the bar has to be on screen.
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QCoreApplication::processEvents();
    PaintCounter counter;
    bar.installEventFilter(&counter);
    bar.SetRange(0, 1000);

    struct Step {
        int position;
        bool repaints;
    };
    // 100 pixels over 1000 steps: one pixel per 10 steps.
    const Step steps[] = {{0, true}, {5, false}, {9, false}, {10, true}, {19, false},
                          {500, true}, {500, false}, {-20, true}};
    // Position 0 repaints because no width is known yet (-1). Then 5 and 9 still give width 0, 10
    // gives 1, 19 still 1, 500 gives 50, and -20 gives -2, which differs although nothing is
    // filled.
    for (const Step& step : steps) {
        const int before = counter.paints;
        bar.SetPos(step.position);
        // SetPos uses repaint(), which paints before it returns, so the count can be read without
        // running the event loop.
        QCOMPARE(counter.paints > before, step.repaints);
        QCOMPARE(bar.GetPos(), step.position);
    }

    // A new size forgets the width, so the same position repaints.
    bar.resize(120, 20);
    // Lets the resize's own paint happen now, so that only SetPos can raise the count below.
    QCoreApplication::processEvents();
    const int before = counter.paints;
    // -20 of 1000 is -2 at 100 pixels and -2.4 at 120. Truncated toward zero, the width is the
    // same, and only the reset in resizeEvent brings the repaint.
    bar.SetPos(-20);
    QVERIFY(counter.paints > before);

    // An empty range redraws every time (to nothing).
    bar.SetRange(0, 0);
    // The second pass matters: the width is -1 both before and after, so a plain comparison would
    // skip the redraw.
    for (int i = 0; i < 2; ++i) {
        const int paints = counter.paints;
        bar.SetPos(-1);
        QVERIFY(counter.paints > paints);
    }
    QCOMPARE(bar.SetPos(3), -1);  // the previous position comes back
}

void TextProgressCtrlTest::captionRepaintsOnlyWhenItChanges()
{
    CTextProgressCtrl bar;
    bar.resize(100, 20);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QCoreApplication::processEvents();
    PaintCounter counter;
    bar.installEventFilter(&counter);

    bar.SetWindowText(QStringLiteral("下载LOGO"));
    // SetWindowText uses update(), which only queues a paint; the event loop must run before the
    // count is read.
    QCoreApplication::processEvents();
    const int afterChange = counter.paints;
    QVERIFY(afterChange > 0);
    bar.SetWindowText(QStringLiteral("下载LOGO"));
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, afterChange);
    QCOMPARE(bar.GetWindowText(), QStringLiteral("下载LOGO"));
}

void TextProgressCtrlTest::filledWidth_data()
{
    QTest::addColumn<int>("clientWidth");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("lower");
    QTest::addColumn<int>("upper");
    QTest::addColumn<int>("expected");
    // 229 * 5 / 10 is 114.5, truncated.
    QTest::newRow("half") << 229 << 5 << 0 << 10 << 114;
    QTest::newRow("empty range") << 229 << 0 << 0 << 0 << -1;
    // Values outside the client are returned as they are; paintEvent does the clamping.
    QTest::newRow("beyond the end") << 100 << 15 << 0 << 10 << 150;
    QTest::newRow("before the start") << 100 << -5 << 0 << 10 << -50;
    // Both differences are negative, -5 over -10, so the signs cancel. paintEvent still paints
    // nothing for such a range.
    QTest::newRow("reversed range") << 100 << 5 << 10 << 0 << 50;
    QTest::newRow("extremes do not overflow") << 1000 << INT_MAX << INT_MIN << INT_MAX << 1000;
    QTest::newRow("huge overshoot is clamped") << 1000 << INT_MAX << 0 << 1 << INT_MAX;
}

void TextProgressCtrlTest::filledWidth()
{
    QFETCH(int, clientWidth);
    QFETCH(int, position);
    QFETCH(int, lower);
    QFETCH(int, upper);
    QFETCH(int, expected);
    QCOMPARE(FilledWidth(clientWidth, position, lower, upper), expected);
}

void TextProgressCtrlTest::captionIntoBuffer_data()
{
    QTest::addColumn<int>("bufferLength");
    QTest::addColumn<int>("copied");
    QTest::addColumn<QString>("text");
    QTest::newRow("room to spare") << 10 << 3 << "abc";
    QTest::newRow("exactly enough") << 4 << 3 << "abc";
    // One of the three places goes to the terminator, which leaves two characters.
    QTest::newRow("too short: cut and terminated") << 3 << 2 << "ab";
    QTest::newRow("room for the terminator only") << 1 << 0 << "";
    QTest::newRow("no room") << 0 << 0 << "";
}

void TextProgressCtrlTest::captionIntoBuffer()
{
    QFETCH(int, bufferLength);
    QFETCH(int, copied);
    QFETCH(QString, text);
    CTextProgressCtrl bar;
    bar.SetWindowText(QStringLiteral("abc"));
    // Must stay longer than the largest bufferLength in the table (10), because the last check
    // reads the element just past the length given.
    wchar_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    QCOMPARE(bar.GetWindowText(buffer, bufferLength), copied);
    // With length 0 nothing is written, not even a terminator, and reading the buffer as a string
    // would run past its end.
    if (bufferLength > 0)
        QCOMPARE(QString::fromWCharArray(buffer), text);
    QCOMPARE(buffer[bufferLength], L'#');  // nothing written past the buffer
}

QMTOOLS_QTEST_MAIN(TextProgressCtrlTest)
#include "textprogressctrl_test.moc"
