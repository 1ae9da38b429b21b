#include "textprogressctrl.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <climits>
#include <cstdint>

namespace qmtools {

QString BuildProgressText(const QString& caption, int percent)
{
    return QString::fromStdWString(ProgressText(caption.toStdWString(), percent));
}

CTextProgressCtrl::CTextProgressCtrl(QWidget* parent)
    : QWidget(parent)
{
    const QPalette& colours = palette();
    barColour_ = colours.color(QPalette::Highlight);
    textColourOnBackground_ = colours.color(QPalette::Highlight);
    // The system's "window" colour is the background of text areas: Base in Qt.
    textColourOnBar_ = colours.color(QPalette::Base);
    // Every pixel is painted (or deliberately left alone), so Qt must not
    // erase first; together with Qt's back buffer this keeps the bar from
    // flickering while a transfer moves it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void CTextProgressCtrl::SetWindowText(const QString& text)
{
    if (text != caption_) {
        caption_ = text;
        update();
    }
}

int CTextProgressCtrl::GetWindowText(wchar_t* buffer, int bufferLength) const
{
    if (buffer == nullptr || bufferLength <= 0)
        return 0;
    const std::wstring text = caption_.toStdWString();
    const int copied = static_cast<int>(std::min<std::size_t>(text.size(), bufferLength - 1));
    std::copy_n(text.data(), copied, buffer);
    buffer[copied] = L'\0';
    return copied;
}

void CTextProgressCtrl::SetRange(int lower, int upper)
{
    lower_ = lower;
    upper_ = upper;
}

void CTextProgressCtrl::GetRange(int& lower, int& upper) const
{
    lower = lower_;
    upper = upper_;
}

int CTextProgressCtrl::SetPos(int position)
{
    const int previous = position_;
    position_ = position;
    const int width = FilledWidth(this->width(), position_, lower_, upper_);
    // An empty range always redraws (to nothing), like a changed width.
    if (width != barWidth_ || width == -1) {
        barWidth_ = width;
        repaint();
    }
    return previous;
}

QSize CTextProgressCtrl::sizeHint() const
{
    return {200, fontMetrics().height() + 6};
}

void CTextProgressCtrl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    barWidth_ = -1;
}

void CTextProgressCtrl::paintEvent(QPaintEvent*)
{
    if (lower_ >= upper_)
        return;  // an empty range paints nothing until a proper range is set

    const QRect client = rect();
    const int fill = FilledWidth(client.width(), position_, lower_, upper_);
    // The edge of the fill, kept inside the client for the rectangles; the
    // percentage below still tells where the position really is.
    const int edge = std::clamp(fill, 0, client.width());
    const QRect reached(client.left(), client.top(), edge, client.height());
    const QRect rest(client.left() + edge, client.top(), client.width() - edge, client.height());

    QPainter painter(this);
    painter.fillRect(reached, barColour_);
    painter.fillRect(rest, backgroundColour_);
    if (!showText_)
        return;

    const QString text = BuildProgressText(caption_, ProgressPercent(position_, lower_, upper_));
    if (text.isEmpty())
        return;
    painter.setFont(font());
    const auto drawClipped = [&](const QRect& part, const QColor& colour) {
        if (part.isEmpty())
            return;
        painter.save();
        painter.setClipRect(part);
        painter.setPen(colour);
        painter.drawText(client, Qt::AlignCenter | Qt::TextSingleLine, text);
        painter.restore();
    };
    drawClipped(reached, textColourOnBar_);
    drawClipped(rest, textColourOnBackground_);
}

}  // namespace qmtools
