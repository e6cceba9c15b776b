// The QWidget of a control (inside the layer only): it forwards Qt's events
// of a windowed control to it, and stays silent and transparent to the mouse
// for a windowless one, which its parent paints and routes to.
#pragma once

#include <QWidget>
#include <QWindow>

namespace Platform {

class TControl;

class TControlWidget : public QWidget {
public:
    TControlWidget(TControl* control, bool windowed, bool topLevel);
    ~TControlWidget() override;

    TControl* Control() const { return FControl; }
    // The control is going; events arriving from now on are dropped.
    void Detach() { FControl = nullptr; }
    bool Windowed() const { return FWindowed; }

    static TControl* ControlOf(QWidget* widget);

protected:
    bool event(QEvent* event) override;
    // On the native window of a top-level control: a state change that the
    // window manager made (the window's state differs from the widget's) is
    // held back and handed to the control as a system command.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    TControl* FControl;
    bool FWindowed;
    QWindow* FWatchedWindow = nullptr;
};

// The Qt cursor of a class library cursor.
Qt::CursorShape CursorShapeOf(int cursor);

// Kinds of mouse events handed to TWinControl::QtMouse.
constexpr int kMousePress = 0;
constexpr int kMouseRelease = 1;
constexpr int kMouseDoubleClick = 2;
constexpr int kMouseMove = 3;

} // namespace Platform
