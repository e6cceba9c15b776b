// Painting: a windowed control erases its background in its colour, then
// paints its windowless children through its own DC, each moved to its
// origin and clipped to its bounds; GDI+ graphics made on that DC draw into
// the widget; PaintTo renders a control and its children into any DC.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

// Fills far beyond its bounds in blue and marks its own (0, 0) in green,
// through GDI+ on the DC of the paint message.
class TPainted : public TControl {
public:
    explicit TPainted(TComponent* owner) : TControl(owner) {
        SetMessageHandler(WM_PAINT, [this](TMessage& m) {
            ++paints;
            TGPGraphics g(*reinterpret_cast<TDC*>(m.WParam));
            g.FillRectangle(TGPSolidBrush(0xFF0000FF), -1000, -1000, 3000, 3000);
            g.FillRectangle(TGPSolidBrush(0xFF00FF00), 0, 0, 1, 1);
        });
    }
    int paints = 0;
};

QRgb At(const QImage& image, int x, int y) {
    return image.pixel(x, y) & 0xFFFFFF;
}

} // namespace

TEST(PaintTest, WindowlessChildrenArePaintedByTheirParentAtTheirOrigin) {
    TForm form(nullptr);
    form.SetBorderStyle(bsNone);
    form.SetBounds(0, 0, 120, 80);
    form.SetColor(clRed);
    auto* child = new TPainted(&form);
    child->SetBounds(30, 20, 40, 30);
    child->SetParent(&form);
    auto* hidden = new TPainted(&form);
    hidden->SetBounds(0, 0, 10, 10);
    hidden->SetVisible(false);
    hidden->SetParent(&form);
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.Widget()));
    const QImage image = form.Widget()->grab().toImage();
    EXPECT_EQ(At(image, 5, 5), 0xFF0000u);   // the form's colour
    EXPECT_EQ(At(image, 30, 20), 0x00FF00u); // the child's (0, 0)
    EXPECT_EQ(At(image, 50, 40), 0x0000FFu);
    EXPECT_EQ(At(image, 69, 49), 0x0000FFu);
    EXPECT_EQ(At(image, 70, 40), 0xFF0000u); // clipped to the child
    EXPECT_EQ(At(image, 50, 50), 0xFF0000u);
    EXPECT_GE(child->paints, 1);
    EXPECT_EQ(hidden->paints, 0);

    // PaintTo draws the same into a memory DC, at the place asked for.
    TDC dc(130, 90);
    form.PaintTo(dc, 10, 10);
    const QImage& copy = *dc.Bitmap();
    EXPECT_EQ(At(copy, 40, 30), 0x00FF00u);
    EXPECT_EQ(At(copy, 15, 15), 0xFF0000u);
    EXPECT_EQ(qAlpha(copy.pixel(5, 5)), 0); // outside the form
}

TEST(PaintTest, InvalidatingAWindowlessControlRepaintsItThroughItsParent) {
    TForm form(nullptr);
    form.SetBounds(0, 0, 100, 60);
    auto* child = new TPainted(&form);
    child->SetBounds(10, 10, 20, 20);
    child->SetParent(&form);
    form.Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.Widget()));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return child->paints > 0; }));
    const int before = child->paints;
    child->Invalidate();
    EXPECT_TRUE(VclTest::QtLoopUntil([&] { return child->paints > before; }));
    const int shown = child->paints;
    child->Repaint();
    EXPECT_GT(child->paints, shown);
}
