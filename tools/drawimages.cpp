// Draws the program's pictures (the "images" folder beside the executable)
// at build time: tool-bar and wizard pictures, list icons, button glyphs, the
// logo and the splash picture. Plain shapes in a few colours, all our own.
// Usage: vantrel_drawimages <folder>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Paints a fixed set of PNG pictures with QPainter and writes them into the folder named on the
// command line. The shape functions work in a 100 x 100 box; main combines them into pictures and
// passes each one to save, which fits the box to the pixel size and writes the file. The splash
// picture and the bad-block banner bypass save and are laid out directly in pixels. The shape
// functions change the painter's pen, brush and font, and arrow alone puts them back, so later
// shapes set their own. gFolder has to be set before the first save; failed writes add up in
// gFailures and decide the exit code.
const QColor kBlue(0x2B, 0x6C, 0xB0);
const QColor kTeal(0x1F, 0x8A, 0x8A);
const QColor kGreen(0x3C, 0x9A, 0x4A);
const QColor kOrange(0xE0, 0x8A, 0x1E);
const QColor kRed(0xC8, 0x3A, 0x32);
const QColor kGrey(0x6B, 0x74, 0x80);
const QColor kPurple(0x7A, 0x4E, 0xA8);
const QColor kYellow(0xE8, 0xC0, 0x3A);

using Draw = std::function<void(QPainter&, double)>;  // painter in a 100 x 100 box

QString gFolder;
// Pictures that could not be written. A failure does not stop the run, so the rest are still
// drawn; main turns a non-zero count into exit code 1.
int gFailures = 0;

// Renders one picture and writes it as name.png under gFolder. The callback draws in box units
// whatever w and h are, so one shape serves from 16 to 300 pixels. Its second argument is the
// scale in pixels per box unit, for drawings that want it.
void save(const char* name, int w, int h, const Draw& draw) {
  QImage img(w, h, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels, so without this fill whatever the drawing leaves bare
  // would be garbage instead of transparent.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // The shorter side decides the scale, so the box fits whole and stays square. For 200 x 300 the
  // scale is 2 and the box covers 200 x 200 pixels.
  const double s = std::min(w, h) / 100.0;
  // Centres the box along the longer side. This must come before the scale because the offsets are
  // in pixels: 20 x 40 gives a scale of 0.2 and an offset of (0, 10).
  p.translate((w - 100 * s) / 2, (h - 100 * s) / 2);
  p.scale(s, s);
  draw(p, s);
  // Ends painting before the image is written, so the file gets the finished pixels and no painter
  // is still active on the image.
  p.end();
  if (!img.save(gFolder + "/" + name + ".png", "PNG")) {
    std::fprintf(stderr, "cannot write %s.png\n", name);
    ++gFailures;
  }
}

// A rounded square in a colour with a soft top light.
void badge(QPainter& p, const QColor& c) {
  // The gradient runs from 4 to 96 because the 2-unit outline reaches one unit beyond the square's
  // edges at 5 and 95.
  QLinearGradient g(0, 4, 0, 96);
  g.setColorAt(0, c.lighter(125));
  g.setColorAt(1, c.darker(110));
  p.setPen(QPen(c.darker(140), 2));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(5, 5, 90, 90), 18, 18);
}

// Draws text centred in the whole box, over whatever is already there. The size is in box units
// and is scaled with the painter: 60 units in a 32-pixel picture come out about 19 pixels high.
// The size is cut to an integer, since setPixelSize takes no fractions.
void glyph(QPainter& p, const QString& text, const QColor& c = Qt::white, double size = 48) {
  QFont f("DejaVu Sans");
  f.setPixelSize(static_cast<int>(size));
  f.setBold(true);
  p.setFont(f);
  p.setPen(c);
  p.drawText(QRectF(0, 0, 100, 100), Qt::AlignCenter, text);
}

// Paints the darker back with its tab first and then the front panel over its lower part, so only
// the strip above y = 40 (44 when open) shows the back. The open form slants the front to the
// right, out to x = 98.
void folder(QPainter& p, const QColor& c, bool open = false) {
  QPainterPath back;
  back.moveTo(8, 24);
  back.lineTo(38, 24);
  back.lineTo(46, 32);
  back.lineTo(92, 32);
  back.lineTo(92, 84);
  back.lineTo(8, 84);
  back.closeSubpath();
  p.setPen(QPen(c.darker(150), 3));
  p.setBrush(c.darker(115));
  p.drawPath(back);
  // Only the brush changes here; the front keeps the dark outline pen set for the back.
  p.setBrush(c);
  if (open) {
    QPainterPath front;
    front.moveTo(18, 44);
    front.lineTo(98, 44);
    front.lineTo(86, 84);
    front.lineTo(8, 84);
    front.closeSubpath();
    p.drawPath(front);
  } else {
    p.drawRoundedRect(QRectF(8, 40, 84, 44), 4, 4);
  }
}

void file(QPainter& p, const QColor& edge) {
  QPainterPath path;
  path.moveTo(22, 8);
  path.lineTo(62, 8);
  path.lineTo(80, 26);
  path.lineTo(80, 92);
  path.lineTo(22, 92);
  path.closeSubpath();
  p.setPen(QPen(edge, 4));
  p.setBrush(Qt::white);
  p.drawPath(path);
  p.setPen(QPen(edge.lighter(140), 4));
  // Four text lines, at y = 40, 52, 64 and 76, start below the cut corner, which ends at y = 26.
  for (int y = 40; y <= 76; y += 12) p.drawLine(32, y, 70, y);
}

// A flat drive box filling only y = 26 to 74, which leaves room in the box for marks and arrows
// drawn over it. The lamp is the same green whatever the body colour.
void disk(QPainter& p, const QColor& c) {
  p.setPen(QPen(c.darker(160), 3));
  QLinearGradient g(0, 20, 0, 80);
  g.setColorAt(0, c.lighter(130));
  g.setColorAt(1, c.darker(110));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(8, 26, 84, 48), 8, 8);
  p.setBrush(QColor(0x7C, 0xE0, 0x6A));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(78, 60), 5, 5);
  // The lamp was drawn without a pen, so the outline pen has to be set again or the slot line
  // would not appear.
  p.setPen(QPen(c.darker(160), 3));
  p.drawLine(18, 60, 58, 60);
}

void optical(QPainter& p) {
  p.setPen(QPen(kGrey.darker(130), 3));
  QRadialGradient g(50, 50, 44);
  g.setColorAt(0, QColor(0xF2, 0xF2, 0xF2));
  g.setColorAt(0.6, QColor(0xC8, 0xD8, 0xF0));
  g.setColorAt(1, QColor(0xE8, 0xC8, 0xF0));
  p.setBrush(g);
  p.drawEllipse(QPointF(50, 50), 44, 44);
  // The hub is painted white, not cut out, so it stays white on any background.
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(50, 50), 10, 10);
}

void card(QPainter& p, const QColor& c) {
  QPainterPath path;
  path.moveTo(24, 8);
  path.lineTo(70, 8);
  path.lineTo(82, 20);
  path.lineTo(82, 92);
  path.lineTo(24, 92);
  path.closeSubpath();
  p.setPen(QPen(c.darker(150), 3));
  p.setBrush(c);
  p.drawPath(path);
  p.setBrush(kYellow);
  // Four contacts, at x = 32, 44, 56 and 68. The last one ends at x = 75, where the cut corner's
  // edge lies at y = 13, so a top of 14 keeps it just inside the card.
  for (int x = 32; x <= 68; x += 12) p.drawRect(QRectF(x, 14, 7, 16));
}

// Draws an arrow turned about the centre of the box. Angles are in degrees and grow clockwise
// because y points down: 0 is right, 90 down, 180 left, -90 up and -45 up to the right. The save
// and restore pair keeps the transform, pen and brush from leaking into later shapes.
void arrow(QPainter& p, double angle, const QColor& c, double scale = 1.0) {
  p.save();
  // The outline is defined around (0, 0), so moving the origin to the centre before turning and
  // scaling keeps the arrow in the middle of the box.
  p.translate(50, 50);
  p.rotate(angle);
  p.scale(scale, scale);
  QPainterPath a;
  a.moveTo(-34, -10);
  a.lineTo(6, -10);
  a.lineTo(6, -28);
  a.lineTo(38, 0);
  a.lineTo(6, 28);
  a.lineTo(6, 10);
  a.lineTo(-34, 10);
  a.closeSubpath();
  p.setPen(QPen(c.darker(140), 2));
  p.setBrush(c);
  p.drawPath(a);
  p.restore();
}

void magnifier(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 12, Qt::SolidLine, Qt::RoundCap));
  // The lens is partly transparent, so a disk or folder drawn beforehand still shows through. That
  // is why callers draw the magnifier last.
  p.setBrush(QColor(255, 255, 255, 160));
  p.drawEllipse(QPointF(42, 42), 26, 26);
  p.drawLine(QPointF(62, 62), QPointF(88, 88));
}

// Puts a red disc with a question mark in the lower right corner. It is meant to go over a
// finished shape, so it has to be drawn after it.
void lostMark(QPainter& p) {
  p.setPen(QPen(Qt::white, 3));
  p.setBrush(kRed);
  p.drawEllipse(QPointF(76, 76), 20, 20);
  glyph(p, "", Qt::white);
  QFont f("DejaVu Sans");
  f.setPixelSize(30);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  // The text box is the square around the disc: centre 76 and radius 20 give 56 to 96 both ways.
  // glyph would centre the mark in the whole picture instead.
  p.drawText(QRectF(56, 56, 40, 40), Qt::AlignCenter, "?");
}

// Draws a badge and then inner shrunk to the square from 20 to 80, which leaves a margin inside
// the badge. With Qt::transparent the badge paints nothing, because lighter and darker keep the
// alpha of 0; the tool-bar entries use this to shrink a shape onto the badge they already have.
// Shapes that should ignore the shrinking, such as corner arrows, are drawn after tile returns.
void tile(QPainter& p, const QColor& c, const Draw& inner) {
  badge(p, c);
  p.save();
  p.translate(20, 20);
  p.scale(0.6, 0.6);
  // Passes only the tile's own factor, not the total scale down to pixels.
  inner(p, 0.6);
  p.restore();
}

void pauseBars(QPainter& p, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(24, 18, 18, 64), 4, 4);
  p.drawRoundedRect(QRectF(58, 18, 18, 64), 4, 4);
}

void playTriangle(QPainter& p, const QColor& c) {
  QPainterPath t;
  t.moveTo(28, 16);
  t.lineTo(84, 50);
  t.lineTo(28, 84);
  t.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(t);
}

void cross(QPainter& p, const QColor& c) {
  // The round caps add half the pen width, 8 units, beyond each end, so the cross covers about 18
  // to 82.
  p.setPen(QPen(c, 16, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(26, 26, 74, 74);
  p.drawLine(74, 26, 26, 74);
}

void checkMark(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Without this, drawPath would also fill the open stroke with the current brush, as if its ends
  // were joined.
  p.setBrush(Qt::NoBrush);
  // One path instead of two lines, so that the round join applies at the corner of the tick.
  QPainterPath m;
  m.moveTo(20, 52);
  m.lineTo(42, 74);
  m.lineTo(82, 28);
  p.drawPath(m);
}

// The logo: a disk with a curved arrow coming back out of it.
void logo(QPainter& p) {
  QRadialGradient g(50, 40, 60);
  g.setColorAt(0, kBlue.lighter(150));
  g.setColorAt(1, kBlue.darker(120));
  p.setPen(QPen(kBlue.darker(160), 2));
  p.setBrush(g);
  p.drawEllipse(QPointF(50, 50), 46, 46);
  p.save();
  // Shrinks the drive to fit inside the round background. Its centre (50, 50) lands at (50, 52),
  // since 12 + 38 = 50 and 14 + 38 = 52.
  p.translate(12, 14);
  p.scale(0.76, 0.76);
  disk(p, QColor(0xE8, 0xEC, 0xF2));
  p.restore();
  p.setPen(QPen(kOrange, 8, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The arc
  // starts at 30 degrees and sweeps 200, over the top and down the left side to 230.
  p.drawArc(QRectF(22, 14, 56, 56), 30 * 16, 200 * 16);
  // The arrowhead sits on the arc's start: centre (50, 42), radius 28 and 30 degrees give about
  // (74, 28). Changing the arc's rectangle or start angle means moving these points too.
  QPainterPath head;
  head.moveTo(78, 22);
  head.lineTo(82, 44);
  head.lineTo(62, 34);
  head.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(kOrange);
  p.drawPath(head);
}

}  // namespace

int main(int argc, char** argv) {
  // Text drawing needs the application object, so it must exist before the first glyph. It also
  // removes the options Qt itself understands from argc and argv, which is why the arguments are
  // checked only afterwards.
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  gFolder = QString::fromLocal8Bit(argv[1]);
  // Creates missing parent folders too and accepts a folder that already exists. The result is not
  // checked here; an unusable folder shows up as failed saves.
  QDir().mkpath(gFolder);

  // Tool-bar pictures (32 x 32).
  const std::vector<std::tuple<const char*, QColor, Draw>> toolbar = {
      {"tb_about", kBlue, [](QPainter& p, double) { glyph(p, "i", Qt::white, 60); }},
      {"tb_help", kTeal, [](QPainter& p, double) { glyph(p, "?", Qt::white, 60); }},
      {"tb_exit", kRed, [](QPainter& p, double) { arrow(p, 0, Qt::white, 0.8); }},
      {"tb_options", kGrey,
       [](QPainter& p, double) {
         p.setPen(QPen(Qt::white, 10));
         // No brush, so the badge's colour shows through the middle of the ring.
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(50, 50), 16, 16);
         for (int i = 0; i < 8; ++i) {
           // Saving and restoring on each pass makes every turn start from the upright position;
           // otherwise the angles would add up. Eight steps of 45 degrees close the circle.
           p.save();
           p.translate(50, 50);
           p.rotate(i * 45);
           p.drawLine(0, -22, 0, -32);
           p.restore();
         }
       }},
      {"tb_createimage", kGreen, [](QPainter& p, double) { tile(p, Qt::transparent, [](QPainter& q, double) { disk(q, Qt::white); }); arrow(p, 90, kYellow, 0.45); }},
      {"tb_loadimage", kBlue, [](QPainter& p, double) { tile(p, Qt::transparent, [](QPainter& q, double) { file(q, kBlue.darker(120)); }); }},
      {"tb_restoreimage", kPurple, [](QPainter& p, double) { tile(p, Qt::transparent, [](QPainter& q, double) { disk(q, Qt::white); }); arrow(p, -90, kYellow, 0.45); }},
      {"tb_raid", kOrange,
       [](QPainter& p, double) {
         for (int i = 0; i < 3; ++i) {
           p.save();
           // The drives stack edge to edge: at half height a drive is 48 * 0.5 = 24 units tall,
           // the same as the step, giving 19 to 43, 43 to 67 and 67 to 91.
           p.translate(14, 6 + i * 24);
           p.scale(0.72, 0.5);
           disk(p, Qt::white);
           p.restore();
         }
       }},
      {"tb_zfs", kTeal, [](QPainter& p, double) { glyph(p, "Z", Qt::white, 56); }},
      {"tb_remote", kPurple,
       [](QPainter& p, double) {
         p.setPen(QPen(Qt::white, 6));
         p.setBrush(Qt::NoBrush);
         p.drawRoundedRect(QRectF(20, 24, 60, 40), 4, 4);
         p.drawLine(40, 76, 60, 76);
         p.drawLine(50, 64, 50, 76);
       }},
      {"tb_save", kGreen, [](QPainter& p, double) { arrow(p, 90, Qt::white, 0.8); }},
      {"tb_saveFolderReport", kBlue, [](QPainter& p, double) { tile(p, Qt::transparent, [](QPainter& q, double) { file(q, kBlue.darker(120)); }); }},
      {"tb_search", kTeal, [](QPainter& p, double) { tile(p, Qt::transparent, [](QPainter& q, double) { magnifier(q, Qt::white); }); }},
      {"tb_wipe", kRed, [](QPainter& p, double) { cross(p, Qt::white); }},
      {"tb_opensavepath", kOrange, [](QPainter& p, double) { tile(p, Qt::transparent, [](QPainter& q, double) { folder(q, kYellow, true); }); }},
      {"tb_emailrecovery", kGrey,
       [](QPainter& p, double) {
         p.setPen(QPen(Qt::white, 6));
         p.setBrush(Qt::NoBrush);
         p.drawRect(QRectF(20, 30, 60, 40));
         p.drawLine(20, 30, 50, 54);
         p.drawLine(80, 30, 50, 54);
       }},
      {"tb_resume_sessions", kPurple,
       [](QPainter& p, double) {
         p.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap));
         p.setBrush(Qt::NoBrush);
         p.drawEllipse(QPointF(50, 50), 26, 26);
         p.drawLine(50, 50, 50, 32);
         p.drawLine(50, 50, 64, 58);
       }},
  };
  // The badge goes down first and the entry's picture on top, so the entries draw only their white
  // or coloured foreground. The captures are written as color = color because C++17 lambdas cannot
  // capture a structured binding by its bare name.
  for (const auto& [name, color, inner] : toolbar)
    save(name, 32, 32, [color = color, inner = inner](QPainter& p, double s) {
      if (color != QColor(Qt::transparent)) badge(p, color);
      inner(p, s);
    });

  // Button glyphs and the progress pictures.
  save("pause", 24, 24, [](QPainter& p, double) { pauseBars(p, kBlue); });
  save("play", 24, 24, [](QPainter& p, double) { playTriangle(p, kGreen); });
  save("cancel", 24, 24, [](QPainter& p, double) { cross(p, kRed); });
  // The options dialog's buttons.
  save("opt_okbtn", 24, 24, [](QPainter& p, double) { checkMark(p, kGreen); });
  save("opt_cancelbtn", 24, 24, [](QPainter& p, double) { cross(p, kRed); });
  save("opt_helpbtn", 24, 24, [](QPainter& p, double) { glyph(p, "?", kBlue, 70); });
  save("btn_back", 24, 24, [](QPainter& p, double) { arrow(p, 180, kBlue); });
  save("btn_forward", 24, 24, [](QPainter& p, double) { arrow(p, 0, kGreen); });
  // These pictures are not square. The box takes the shorter 20 pixels and sits in the middle of
  // the longer side, so the arrow keeps its proportions.
  save("chooser_back", 20, 40, [](QPainter& p, double) { arrow(p, 180, kGrey, 0.8); });
  save("chooser_forward", 20, 40, [](QPainter& p, double) { arrow(p, 0, kGrey, 0.8); });
  save("chooser_top", 40, 20, [](QPainter& p, double) { arrow(p, -90, kGrey, 0.8); });
  save("chooser_bottom", 40, 20, [](QPainter& p, double) { arrow(p, 90, kGrey, 0.8); });

  // Disk tree rows (16) and media types (32).
  save("disk_volume", 16, 16, [](QPainter& p, double) { disk(p, kTeal); });
  save("disk_harddisk", 16, 16, [](QPainter& p, double) { disk(p, kGrey); });
  // The mark must follow the disk, or the disk's body would cover part of it.
  save("disk_volume_lost", 16, 16, [](QPainter& p, double) { disk(p, kTeal); lostMark(p); });
  save("disk_cd", 16, 16, [](QPainter& p, double) { optical(p); });
  save("disk_removable", 16, 16, [](QPainter& p, double) { card(p, kBlue); });
  save("disk_harddisk_lost", 16, 16, [](QPainter& p, double) { disk(p, kGrey); lostMark(p); });
  save("media_unknown", 32, 32, [](QPainter& p, double) { disk(p, kGrey); glyph(p, "?", Qt::black, 40); });
  save("media_card", 32, 32, [](QPainter& p, double) { card(p, kBlue); });
  save("media_cd", 32, 32, [](QPainter& p, double) { optical(p); });
  save("media_harddisk", 32, 32, [](QPainter& p, double) { disk(p, kGrey); });
  save("media_file", 32, 32, [](QPainter& p, double) { file(p, kBlue); });
  save("media_spanned", 32, 32, [](QPainter& p, double) {
    // Two sheets shifted in opposite directions; the blue one is drawn second and so lies in
    // front. Each shift is undone before the next, so both are measured from the same origin.
    p.save(); p.translate(-8, -10); file(p, kTeal); p.restore(); p.save(); p.translate(8, 10); file(p, kBlue); p.restore();
  });
  save("media_raid", 32, 32, [](QPainter& p, double) {
    // The step of 30 is less than a drive's height of 48 * 0.8 = 38.4, so each drive overlaps the
    // one above it by 8.4 units.
    for (int i = 0; i < 3; ++i) { p.save(); p.translate(0, -30 + i * 30); p.scale(1, 0.8); disk(p, kOrange); p.restore(); }
  });
  // The RAID and ZFS pool dialogs.
  save("raid", 48, 48, [](QPainter& p, double) {
    for (int i = 0; i < 3; ++i) { p.save(); p.translate(0, -30 + i * 30); p.scale(1, 0.8); disk(p, kOrange); p.restore(); }
  });
  save("arrowright", 16, 16, [](QPainter& p, double) { arrow(p, 0, kBlue); });
  save("arrowdown", 16, 16, [](QPainter& p, double) { arrow(p, 90, kBlue); });
  save("warn", 32, 32, [](QPainter& p, double) {
    QPainterPath t; t.moveTo(50, 6); t.lineTo(96, 92); t.lineTo(4, 92); t.closeSubpath();
    p.setPen(Qt::NoPen); p.setBrush(kYellow); p.drawPath(t);
    glyph(p, "!", Qt::black, 56);
  });

  // Scenario and disk-tool tiles (64).
  const std::vector<std::pair<const char*, Draw>> tiles = {
      {"op_explore", [](QPainter& p, double) { tile(p, kBlue, [](QPainter& q, double) { folder(q, kYellow, true); }); }},
      {"op_deletedscan", [](QPainter& p, double) { tile(p, kGreen, [](QPainter& q, double) { file(q, kGreen.darker(140)); }); arrow(p, -45, kYellow, 0.35); }},
      {"op_formattedscan", [](QPainter& p, double) { tile(p, kOrange, [](QPainter& q, double) { disk(q, Qt::white); magnifier(q, kBlue); }); }},
      {"op_lostvolumescan", [](QPainter& p, double) { tile(p, kPurple, [](QPainter& q, double) { disk(q, Qt::white); lostMark(q); }); }},
      {"op_wipe", [](QPainter& p, double) { tile(p, kRed, [](QPainter& q, double) { cross(q, Qt::white); }); }},
      {"op_diskdiags", [](QPainter& p, double) {
         tile(p, kTeal, [](QPainter& q, double) {
           q.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
           // The trace starts and ends on the middle line, y = 50, with a peak at 18 and a dip at
           // 84.
           QPainterPath w; w.moveTo(4, 50); w.lineTo(28, 50); w.lineTo(40, 18); w.lineTo(58, 84); w.lineTo(70, 50); w.lineTo(96, 50);
           q.setBrush(Qt::NoBrush); q.drawPath(w);
         });
       }},
      {"op_disktools", [](QPainter& p, double) { tile(p, kGrey, [](QPainter& q, double) { disk(q, Qt::white); }); glyph(p, "+", kYellow, 44); }},
      {"op_resume", [](QPainter& p, double) { tile(p, kPurple, [](QPainter& q, double) { playTriangle(q, Qt::white); }); }},
      {"op_diskstore", [](QPainter& p, double) { tile(p, kGreen, [](QPainter& q, double) { disk(q, Qt::white); }); arrow(p, 90, kYellow, 0.4); }},
      {"op_diskrestore", [](QPainter& p, double) { tile(p, kPurple, [](QPainter& q, double) { disk(q, Qt::white); }); arrow(p, -90, kYellow, 0.4); }},
      {"op_diskcopy", [](QPainter& p, double) { tile(p, kBlue, [](QPainter& q, double) { q.save(); q.translate(-12, -14); disk(q, Qt::white); q.restore(); q.save(); q.translate(12, 14); disk(q, Qt::white); q.restore(); }); }},
      {"op_diskcleanup", [](QPainter& p, double) { tile(p, kTeal, [](QPainter& q, double) { disk(q, Qt::white); checkMark(q, kGreen); }); }},
      {"op_diskwipe", [](QPainter& p, double) { tile(p, kRed, [](QPainter& q, double) { disk(q, Qt::white); cross(q, kRed); }); }},
      {"op_diskview", [](QPainter& p, double) { tile(p, kGrey, [](QPainter& q, double) { glyph(q, "0x", Qt::white, 44); }); }},
      {"op_diskrefresh", [](QPainter& p, double) {
         tile(p, kOrange, [](QPainter& q, double) {
           q.setPen(QPen(Qt::white, 10, Qt::SolidLine, Qt::RoundCap)); q.setBrush(Qt::NoBrush);
           // Starts at 60 degrees and sweeps 280 to 340, which leaves an 80-degree gap on the
           // right of the ring.
           q.drawArc(QRectF(18, 18, 64, 64), 60 * 16, 280 * 16);
         });
       }},
  };
  // No badge is added here, unlike for the tool bar: these drawings call tile with a visible
  // colour and so bring their own.
  for (const auto& [name, draw] : tiles) save(name, 64, 64, draw);

  // Items of the result views.
  save("folderclosed", 16, 16, [](QPainter& p, double) { folder(p, kYellow); });
  save("folderopen", 16, 16, [](QPainter& p, double) { folder(p, kYellow, true); });
  save("folderclosed_mac", 16, 16, [](QPainter& p, double) { folder(p, QColor(0x7A, 0xB4, 0xE8)); });
  // Lost folders share the outline of ordinary ones and differ only in colour, orange against
  // yellow. The wizard's legend pictures use the same two colours, so they should change together.
  save("folderlostclosed", 16, 16, [](QPainter& p, double) { folder(p, kOrange); });
  save("folderlostopen", 16, 16, [](QPainter& p, double) { folder(p, kOrange, true); });
  save("folderlostclosed_mac", 16, 16, [](QPainter& p, double) { folder(p, QColor(0xE8, 0x9A, 0x7A)); });
  save("file", 16, 16, [](QPainter& p, double) { file(p, kGrey); });
  save("filelost", 16, 16, [](QPainter& p, double) { file(p, kOrange); });
  save("foldersearch", 16, 16, [](QPainter& p, double) { folder(p, kYellow); magnifier(p, kBlue); });
  // The same drawing as the small icon at eight times the size. Outlines scale with it: 3 units
  // are about 0.5 pixels at 16 and 3.8 at 128.
  save("folderclosedbig_mac", 128, 128, [](QPainter& p, double) { folder(p, QColor(0x7A, 0xB4, 0xE8)); });
  save("folderlostclosedbig_mac", 128, 128, [](QPainter& p, double) { folder(p, QColor(0xE8, 0x9A, 0x7A)); });
  save("unknown", 96, 96, [](QPainter& p, double) { file(p, kGrey); glyph(p, "?", kGrey, 36); });

  // Wizard pictures.
  save("wiz_step", 32, 32, [](QPainter& p, double) { p.setPen(Qt::NoPen); p.setBrush(kBlue); p.drawEllipse(QPointF(50, 50), 46, 46); arrow(p, 0, Qt::white, 0.7); });
  save("wiz_hdr", 48, 48, [](QPainter& p, double) { logo(p); });
  save("wiz_legend_lost", 16, 16, [](QPainter& p, double) { folder(p, kOrange); });
  save("wiz_legend_normal", 16, 16, [](QPainter& p, double) { folder(p, kYellow); });
  save("search", 16, 16, [](QPainter& p, double) { magnifier(p, kGrey); });
  save("details3", 16, 16, [](QPainter& p, double) {
    QPainterPath t; t.moveTo(20, 36); t.lineTo(80, 36); t.lineTo(50, 70); t.closeSubpath();
    p.setPen(Qt::NoPen); p.setBrush(kGrey); p.drawPath(t);
  });
  // The save page: a disk that files go down into.
  save("wiz_SelectSaveVol", 48, 48, [](QPainter& p, double) { disk(p, kGrey); arrow(p, 90, kGreen, 0.6); });
  save("wiz_check", 24, 24, [](QPainter& p, double) { checkMark(p, kGreen); });
  save("wiz_checkpanel", 24, 24, [](QPainter& p, double) { badge(p, QColor(0xE4, 0xEA, 0xF0)); });
  save("wiz_logo", 160, 160, [](QPainter& p, double) { logo(p); });
  // The scale is 2 here, so the logo fills 200 x 200 pixels with 50 transparent rows above and
  // below it.
  save("wiz_welcome_right", 200, 300, [](QPainter& p, double) { logo(p); });
  save("ico_lang", 62, 62, [](QPainter& p, double) {
    p.setPen(QPen(kBlue.darker(130), 3)); p.setBrush(kBlue.lighter(160)); p.drawEllipse(QPointF(50, 50), 44, 44);
    p.setBrush(Qt::NoBrush); p.drawEllipse(QRectF(30, 6, 40, 88)); p.drawLine(6, 50, 94, 50); p.drawLine(50, 6, 50, 94);
    // The parallels stay inside the globe: 22 units from the centre a circle of radius 44 is about
    // 38 wide on each side, from 12 to 88, and the lines run from 14 to 86.
    p.drawLine(14, 28, 86, 28); p.drawLine(14, 72, 86, 72);
  });
  save("mainicon", 64, 64, [](QPainter& p, double) { logo(p); });

  // The splash picture: the logo and the program's name on a soft gradient.
  {
    // Needs no transparent fill, because the opaque gradient below covers every pixel. Positions
    // and font sizes from here on are pixels of the 480 x 280 picture.
    QImage img(480, 280, QImage::Format_ARGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 280);
    g.setColorAt(0, QColor(0xF7, 0xF9, 0xFC));
    g.setColorAt(1, QColor(0xD8, 0xE4, 0xF2));
    p.fillRect(img.rect(), g);
    p.setPen(QPen(kBlue.darker(130), 2));
    // Drawn one pixel smaller, so the 2-pixel pen's right and bottom edges lie inside the picture
    // instead of being cut.
    p.drawRect(img.rect().adjusted(0, 0, -1, -1));
    p.save();
    // The logo's box becomes 140 pixels wide, from x = 30 to 170 and y = 70 to 210. That centres
    // it vertically and leaves 20 pixels before the text at 190.
    p.translate(30, 70);
    p.scale(1.4, 1.4);
    logo(p);
    p.restore();
    QFont f("DejaVu Sans");
    f.setPixelSize(40);
    f.setBold(true);
    p.setFont(f);
    p.setPen(kBlue.darker(140));
    p.drawText(QRect(190, 90, 280, 60), Qt::AlignLeft | Qt::AlignVCenter, "Vantrel");
    f.setPixelSize(18);
    f.setBold(false);
    // The painter keeps its own copy of the font, so the smaller, lighter settings take effect
    // only once they are set again.
    p.setFont(f);
    p.setPen(kGrey.darker(130));
    p.drawText(QRect(192, 146, 280, 40), Qt::AlignLeft | Qt::AlignVCenter, "Data Recovery");
    p.end();
    if (!img.save(gFolder + "/splashscreen.png", "PNG")) ++gFailures;
  }
  // The bad-block pop-up's banner: a disk with a red warning mark on a pale red band.
  {
    QImage img(420, 90, QImage::Format_ARGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 90);
    g.setColorAt(0, QColor(0xFC, 0xF1, 0xEF));
    g.setColorAt(1, QColor(0xF2, 0xD6, 0xD2));
    p.fillRect(img.rect(), g);
    p.save();
    // The drive's body ends up at about x = 171 to 239, so the warning triangle, which starts at
    // 220 and is drawn later, overlaps its right end.
    p.translate(165, 5);
    p.scale(0.8, 0.8);
    disk(p, kGrey);
    p.restore();
    QPainterPath t;
    t.moveTo(250, 20); t.lineTo(280, 72); t.lineTo(220, 72); t.closeSubpath();
    p.setPen(QPen(kRed.darker(130), 2));
    p.setBrush(kRed);
    p.drawPath(t);
    QFont f("DejaVu Sans");
    f.setPixelSize(30);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    // The text box ends at the triangle's base, y = 72, but starts 10 below its tip, which moves
    // the mark down to where the triangle is wide enough for it.
    p.drawText(QRect(220, 30, 60, 42), Qt::AlignCenter, "!");
    p.end();
    if (!img.save(gFolder + "/badblk_popup.png", "PNG")) ++gFailures;
  }
  // 0 means that every picture was written and 1 that at least one was not; 2, returned earlier,
  // means that the folder argument was missing.
  return gFailures == 0 ? 0 : 1;
}
