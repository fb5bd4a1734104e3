// The settings-list vocabulary: cards, rows and their separators.
#include "VeyraNC/UI/Rows.h"

#include <QBoxLayout>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QToolTip>
#include <QWidgetAction>

#include <cmath>

#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Shapes.h"
#include "VeyraNC/UI/Symbols.h"

namespace veyra::nc {

namespace {

// Builds settings lists out of small widgets: a card stacks rows, and a row lays out a key block
// on the left and a value or a menu button on the right. Layouts place the children, while the
// containers paint only backgrounds, borders and hairlines, so a row does not need to know about
// its neighbours, only whether it is the first. The constructors that take a content list hand
// each child to the same add method that later callers use. Two further functions give menus and
// tool tips the palette's dark colours, which they do not take from the widgets around them.
void prepare(QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
}

// The 0.5-pt hairline along a widget's top edge, its full width.
void drawTopDivider(QWidget* widget) {
  // Opens its own painter, so call it only from the widget's paintEvent and while no other painter
  // is active on that widget.
  QPainter painter(widget);
  painter.fillRect(QRectF(0, 0, widget->width(), kBorderWidth), NCPalette::hairline.qcolor());
}

// The card's inner border, laid over its rows.
class CardBorder final : public QWidget {
 public:
  explicit CardBorder(QWidget* parent) : QWidget(parent) {
    // The border covers the whole card and lies on top, so without this it would catch the clicks
    // meant for the rows below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    prepare(painter);
    // The corner radius must match the 10 that NCCard::paintEvent fills with, or the line would
    // leave the edge of the card.
    strokeInnerBorder(painter, QRectF(rect()), 10, NCPalette::hairline);
  }
};

}  // namespace

// ---- sectionLabel -------------------------------------------------------------------

QWidget* sectionLabel(const QString& title, QWidget* parent) {
  auto* text = new NCText(
      title, textStyle(sansFont(11, FontWeight::semibold), 0.99, NCPalette::textTertiary, true),
      parent);
  text->setContentsMargins(4, 0, 4, 8);
  text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(4, 0, 4, 8);
  // Adding the text to the box's layout makes the box its parent, so the returned box owns it.
  layout->addWidget(text);
  // The padding belongs to the box's layout. Margins on the text as well would indent it twice.
  text->setContentsMargins(0, 0, 0, 0);
  return box;
}

// --- NCCard ----------------------------------------------------------------------

NCCard::NCCard(std::initializer_list<QWidget*> content, QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this)), border_(new CardBorder(this)) {
  // Rows reach the card's edges, so their hairlines run its full width; each row brings its own
  // side padding.
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  for (QWidget* child : content) addRow(child);
}

void NCCard::addRow(QWidget* row) {
  layout_->addWidget(row);
  // A newly parented child goes on top of its siblings, so the border has to be raised again after
  // each row or the row would cover it.
  border_->raise();
}

void NCCard::resizeEvent(QResizeEvent*) {
  // The border is not in the layout, since it overlaps the rows, so its size has to follow the
  // card by hand.
  border_->setGeometry(rect());
  border_->raise();
}

void NCCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  fillPath(painter, continuousRoundedRect(QRectF(rect()), 10), NCPalette::cardBackground);
}

// --- NCRow -----------------------------------------------------------------------

NCRow::NCRow(bool isFirst, std::initializer_list<QWidget*> content, QWidget* parent)
    : QWidget(parent), isFirst_(isFirst), layout_(new QHBoxLayout(this)) {
  layout_->setContentsMargins(14, 0, 14, 0);
  layout_->setSpacing(12);
  // A minimum and not a fixed height: taller children can still make the row grow.
  setMinimumHeight(44);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  for (QWidget* child : content) addWidget(child);
}

// Only a vertical alignment is given, so a child still fills the width of its cell. That lets an
// expanding NCKey take the spare width and push what follows to the trailing edge.
void NCRow::addWidget(QWidget* child) { layout_->addWidget(child, 0, Qt::AlignVCenter); }

NCBottomBar::NCBottomBar(QWidget* parent) : QWidget(parent), row_(new QHBoxLayout(this)) {
  row_->setContentsMargins(16, 13, 16, 13);
  row_->setSpacing(12);
}

void NCBottomBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), NCPalette::barBackground.qcolor());
  // The hairline is mostly transparent, so it has to be painted after the background to blend with
  // it.
  painter.fillRect(QRectF(0, 0, width(), 0.5), NCPalette::hairline.qcolor());
}

void NCRow::paintEvent(QPaintEvent*) {
  if (!isFirst_) drawTopDivider(this);
}

// --- NCHelpBadge and NCToolTipView ------------------------------------------------

NCToolTipView::NCToolTipView(const QString& text, QWidget* parent) : QWidget(parent) {
  // Qt shows a widget's toolTip by itself when the pointer rests on it, so no event handling is
  // needed here.
  setToolTip(text);
}

void NCToolTipView::setText(const QString& text) { setToolTip(text); }

NCHelpBadge::NCHelpBadge(const QString& text, QWidget* parent)
    : QWidget(parent), tip_(new NCToolTipView(text, this)) {
  setFixedSize(18, 18);
  // There is no layout here. The badge has a fixed size, so setting the geometry once is enough to
  // keep the tip over the whole square.
  tip_->setGeometry(0, 0, 18, 18);
  tip_->setAccessibleName(text);
  setAccessibleName(text);
}

void NCHelpBadge::setText(const QString& text) {
  tip_->setText(text);
  // The name is set on both widgets, as in the constructor, so that the badge and the child
  // covering it describe themselves alike.
  tip_->setAccessibleName(text);
  setAccessibleName(text);
}

void NCHelpBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  // (9, 9) is the middle of the 18-wide square.
  drawSymbol(painter, QPointF(9, 9), "info.circle", 11, FontWeight::regular, NCPalette::textFaint);
}

// --- NCKey and NCValue -------------------------------------------------------------

namespace {

// A title and, when given, a help badge 5 pt after it, vertically centred.
QWidget* titleLine(NCText* title, NCHelpBadge* help, QWidget* parent) {
  // Without a badge the title itself is returned. Callers must therefore place the returned widget
  // and not assume that it is a wrapper; with a badge, the title and badge become children of the
  // new line.
  if (!help) return title;
  auto* line = new QWidget(parent);
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(5);
  layout->addWidget(title, 0, Qt::AlignVCenter);
  layout->addWidget(help, 0, Qt::AlignVCenter);
  // The stretch takes up spare width at the end of the line, so the badge stays next to the title.
  layout->addStretch(1);
  return line;
}

}  // namespace

NCKey::NCKey(const QString& text, std::optional<QString> sub, std::optional<QString> help,
             QWidget* parent)
    : QWidget(parent), title_(new NCText(text, NCTextStyles::rowTitle(), this)) {
  title_->setElided(true);
  // Has to come before titleLine, which decides by this pointer. Without a help text it stays
  // null, as sub_ does without a sub line, so users of help() and sub() must check. What counts is
  // whether the optional holds a value: an empty string still creates the widget.
  if (help) help_ = new NCHelpBadge(*help, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(1);
  layout->addWidget(titleLine(title_, help_, this));
  if (sub) {
    sub_ = new NCText(*sub, NCTextStyles::keySub(), this);
    sub_->setElided(true);
    layout->addWidget(sub_);
  }
  // Expanding is what makes the key claim the width its row has left.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

NCValue::NCValue(const QString& text, QWidget* parent)
    : NCText(text, NCTextStyles::value(), parent) {
  setElided(true);
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // A longer text is cut with an ellipsis at this width. NCMenuButton::sizeHint applies the same
  // limit, so the two have to stay in step.
  setMaximumWidth(kMaxWidth);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// --- NCStackRow ----------------------------------------------------------------------

NCStackRow::NCStackRow(const QString& title, std::optional<QString> help,
                       std::initializer_list<QWidget*> content, QWidget* parent)
    : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(14, 11, 14, 13);
  layout_->setSpacing(8);
  auto* text = new NCText(title, NCTextStyles::rowTitle(), this);
  NCHelpBadge* badge = help ? new NCHelpBadge(*help, this) : nullptr;
  // Aligned left, the title line keeps its own width, while the content below may fill the row.
  layout_->addWidget(titleLine(text, badge, this), 0, Qt::AlignLeft);
  for (QWidget* child : content) addWidget(child);
}

void NCStackRow::addWidget(QWidget* child) { layout_->addWidget(child); }

void NCStackRow::paintEvent(QPaintEvent*) { drawTopDivider(this); }

void applyDarkMenuLook(QMenu& menu) {
  menu.setFont(sansFont(13).qfont(1));
  // Placeholders are filled in one pass, and %3 serves the border, the highlight and the separator
  // alike. The disabled colour is written as HexArgb because a plain name() drops the opacity:
  // textTertiary becomes #61f2f2f4, where 61 is 0.38 of 255.
  menu.setStyleSheet(
      QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; }"
                     "QMenu::item { padding: 4px 18px 4px 12px; }"
                     "QMenu::item:selected { background: %3; }"
                     "QMenu::item:disabled { color: %4; }"
                     "QMenu::separator { height: 1px; background: %3; margin: 4px 0; }")
          .arg(NCPalette::toolbarBackground.qcolor().name(), NCPalette::text.qcolor().name(),
               NCPalette::controlPressedBackground.qcolor().name(),
               NCPalette::textTertiary.qcolor().name(QColor::HexArgb)));
}

void addMenuSectionHeader(QMenu& menu, const QString& title) {
  auto* action = new QWidgetAction(&menu);
  // Created without a parent because setDefaultWidget below hands ownership to the action, which
  // in turn belongs to the menu.
  auto* label = new QLabel(title.toUpper());
  label->setObjectName(QStringLiteral("menuSectionHeader"));
  QFont font = sansFont(10.5).qfont(1);
  font.setWeight(QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  label->setFont(font);
  label->setContentsMargins(12, 6, 12, 2);
  // The colour is set explicitly and without a state, so it also holds for the label once the
  // action is disabled.
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                           .arg(NCPalette::textTertiary.qcolor().name(QColor::HexArgb)));
  action->setDefaultWidget(label);
  // Disabled, so the header can be neither chosen nor triggered.
  action->setEnabled(false);
  // The label is what the menu shows. The action keeps the title in its original case for code
  // that reads the menu's actions.
  action->setText(title);
  menu.addAction(action);
}

void applyDarkPopupLook() {
  const QString panel = NCPalette::toolbarBackground.qcolor().name();
  const QString text = NCPalette::text.qcolor().name();
  const QString line = NCPalette::controlPressedBackground.qcolor().name();
  const QString faint = NCPalette::textTertiary.qcolor().name(QColor::HexArgb);
  // Starts from the current tool tip palette, so roles not set below keep their values.
  QPalette tips = QToolTip::palette();
  // The same two colours go into both the tool tip and the window roles, so the tip looks the same
  // whichever pair a style draws with.
  tips.setColor(QPalette::ToolTipBase, NCPalette::toolbarBackground.qcolor());
  tips.setColor(QPalette::ToolTipText, NCPalette::text.qcolor());
  tips.setColor(QPalette::Window, NCPalette::toolbarBackground.qcolor());
  tips.setColor(QPalette::WindowText, NCPalette::text.qcolor());
  QToolTip::setPalette(tips);
  QToolTip::setFont(sansFont(12).qfont(1));
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // The cast gives null when there is no application object yet or it is not a widget application.
  // The style sheet is then skipped, so call this after the QApplication exists.
  if (!app) return;
  // This replaces the application's whole style sheet. Any other application-wide rules have to be
  // merged into this text, or whichever call comes last wins.
  app->setStyleSheet(
      QStringLiteral("QToolTip { background: %1; color: %2; border: 1px solid %3; padding: 3px; }"
                     "QMenu { background: %1; color: %2; border: 1px solid %3; }"
                     "QMenu::item { padding: 4px 18px 4px 12px; }"
                     "QMenu::item:selected { background: %3; }"
                     "QMenu::item:disabled { color: %4; }"
                     "QMenu::separator { height: 1px; background: %3; margin: 4px 0; }")
          .arg(panel, text, line, faint));
}

// --- NCMenuRow --------------------------------------------------------------------

NCMenuButton::NCMenuButton(const QString& value, QWidget* parent)
    : QAbstractButton(parent),
      menu_(new QMenu(this)),
      value_(new NCValue(value, this)),
      glyph_(new NCStepperGlyph(this)) {
  applyDarkMenuLook(*menu_);
  setFocusPolicy(Qt::NoFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Lets a click on the value text pass through to the button, which is what opens the menu.
  value_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(value_, 0, Qt::AlignVCenter);
  layout->addWidget(glyph_, 0, Qt::AlignVCenter);
  setAccessibleName(value);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // popup(), not exec(): no nested event loop.
    menu_->popup(mapToGlobal(QPoint(0, height())));
  });
}

void NCMenuButton::setValue(const QString& value) {
  if (value == value_->text()) return;
  value_->setText(value);
  setAccessibleName(value);
  // The button has a fixed size policy, so a longer or shorter value only gets its width once the
  // layout asks for sizeHint again.
  updateGeometry();
}

QSize NCMenuButton::sizeHint() const {
  // The value's own hint may exceed the width it is allowed, so it is capped here. A value 300
  // wide gives 210 + 12 + 22 = 244, and one 50 wide gives 84. The 12 is the layout's spacing and
  // the 22 is kept for the glyph.
  const int valueWidth = std::min(NCValue::kMaxWidth, value_->sizeHint().width());
  return {valueWidth + 12 + 22, std::max(22, value_->sizeHint().height())};
}

NCMenuRow::NCMenuRow(const QString& title, std::optional<QString> sub, std::optional<QString> help,
                     const QString& value, bool isFirst, QWidget* parent)
    : NCRow(isFirst, {}, parent),
      key_(new NCKey(title, std::move(sub), std::move(help), this)),
      button_(new NCMenuButton(value, this)) {
  addWidget(key_);
  addWidget(button_);
}

// --- NCStepHeader -----------------------------------------------------------------

NCStepHeader::NCStepHeader(int number, const QString& title, QWidget* parent)
    : QWidget(parent), number_(number), title_(title) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setAccessibleName(title);
}

// Padded with zeros to two digits: 3 gives 03 and 12 stays 12, while 100 keeps all three.
QString NCStepHeader::numberText() const { return QString::asprintf("%02d", number_); }

double NCStepHeader::baseline() const {
  // The larger ascent of the two styles leaves room above the line for both: with ascents of 14
  // and 11, both texts sit at 14.
  return std::max(textMetrics(NCTextStyles::stepTitle()).ascent,
                  textMetrics(NCTextStyles::stepNumber()).ascent);
}

QSize NCStepHeader::sizeHint() const {
  const NCTextMetrics title = textMetrics(NCTextStyles::stepTitle());
  const NCTextMetrics number = textMetrics(NCTextStyles::stepNumber());
  // The larger descent goes below the shared baseline, then the 8 of bottom padding. paintEvent
  // relies on the same baseline(), so size and drawing agree.
  const double height = baseline() + std::max(title.descent, number.descent) + 8;
  // Side padding of 4 at each end, and at least 8 between the title and the number.
  const double width = 4 + textWidth(NCTextStyles::stepTitle(), title_) + 8 +
                       textWidth(NCTextStyles::stepNumber(), numberText()) + 4;
  return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void NCStepHeader::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  prepare(painter);
  const double y = baseline();
  drawTextAtBaseline(painter, QPointF(4, y), title_, NCTextStyles::stepTitle());
  const QString number = numberText();
  const double numberWidth = textWidth(NCTextStyles::stepNumber(), number);
  // Right-aligned by measuring: in a header 200 wide, a number 14 wide starts at 182 and ends 4
  // before the edge.
  drawTextAtBaseline(painter, QPointF(width() - 4 - numberWidth, y), number,
                     NCTextStyles::stepNumber());
}

}  // namespace veyra::nc
