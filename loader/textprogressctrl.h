#pragma once
// A progress bar that paints itself: the part reached is filled, and over the
// whole bar a centred line made of the caption and the percentage reached.
// The text is drawn twice, clipped to each side of the fill, so that it
// changes colour where it crosses the edge of the fill.
#include <QColor>
#include <QString>
#include <QWidget>

#include "dialogcore.h"

namespace qmtools {

// The bar's text (ProgressText of dialogcore.h) as Qt's string.
QString BuildProgressText(const QString& caption, int percent);

class CTextProgressCtrl : public QWidget {
    Q_OBJECT

public:
    explicit CTextProgressCtrl(QWidget* parent = nullptr);

    // Set caption: repaints (later) only when the caption changes.
    void SetWindowText(const QString& text);
    QString GetWindowText() const { return caption_; }
    // Copies the caption into a caller's buffer of bufferLength characters and
    // always terminates it; returns the number of characters copied.
    int GetWindowText(wchar_t* buffer, int bufferLength) const;

    // Stores both bounds; nothing else.
    void SetRange(int lower, int upper);
    void GetRange(int& lower, int& upper) const;
    // Stores the position and redraws at once when the filled width changes.
    // Returns the previous position.
    int SetPos(int position);
    int GetPos() const { return position_; }

    QColor BarColour() const { return barColour_; }
    QColor BackgroundColour() const { return backgroundColour_; }
    QColor TextColourOnBar() const { return textColourOnBar_; }
    QColor TextColourOnBackground() const { return textColourOnBackground_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int position_ = 0;
    int step_ = 1;  // kept for the interface; nothing steps the bar
    int upper_ = 100;
    int lower_ = 0;
    QString caption_;
    bool showText_ = true;
    int barWidth_ = -1;  // filled width at the last redraw; -1 not yet known
    QColor barColour_;
    QColor backgroundColour_{255, 255, 255};
    QColor textColourOnBackground_;
    QColor textColourOnBar_;
};

}  // namespace qmtools
