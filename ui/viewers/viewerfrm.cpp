/*
 * Shows one stream through two stacked views: the hex view for Hex mode and the text view for the
 * other three. stream_ is what the window shows, and owned_ is set only when the window must also
 * free it. Both setStream overloads detach the old stream through dropStream before the new one
 * goes to the view of the current mode. The radio buttons and setMode drive each other, so a mode
 * may be chosen from either side.
 */
#include "ui/viewers/viewerfrm.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "engine/volumeitemstream.h"
#include "foundation/language.h"
#include "foundation/stream.h"
#include "ui/common/pictures.h"
#include "ui/hex/hexeditor.h"
#include "ui/viewers/textviewer.h"

namespace vantrel {

TViewerForm::TViewerForm(QWidget* parent) : QWidget(parent, Qt::Window), mode_(TViewerMode::Hex) {
  setObjectName("ViewerForm");
  resize(841, 635);
  auto* layout = new QVBoxLayout(this);
  PanelView = new QWidget(this);
  PanelView->setObjectName("PanelView");
  views_ = new QStackedLayout(PanelView);
  views_->setContentsMargins(0, 0, 0, 0);
  text_ = new TTextViewer(PanelView);
  hex_ = new THexEditor(PanelView);
  views_->addWidget(text_);
  views_->addWidget(hex_);
  layout->addWidget(PanelView, 1);

  RadioGroup1 = new QGroupBox(this);
  RadioGroup1->setObjectName("RadioGroup1");
  auto* buttons = new QHBoxLayout(RadioGroup1);
  RadioButtonText = new QRadioButton(RadioGroup1);
  RadioButtonBinary = new QRadioButton(RadioGroup1);
  RadioButtonHex = new QRadioButton(RadioGroup1);
  RadioButtonUnicode = new QRadioButton(RadioGroup1);
  const std::pair<QRadioButton*, TViewerMode> modes[] = {{RadioButtonText, TViewerMode::Text},
                                                         {RadioButtonBinary, TViewerMode::Binary},
                                                         {RadioButtonHex, TViewerMode::Hex},
                                                         {RadioButtonUnicode, TViewerMode::Unicode}};
  for (const auto& [button, m] : modes) {
    buttons->addWidget(button);
    // toggled also fires for the button being switched off, so only the one switched on sets the
    // mode. The init capture copies m, which outlives the loop and which a plain capture of a
    // structured binding would not allow in C++17.
    connect(button, &QRadioButton::toggled, this, [this, m = m](bool on) {
      if (on) setMode(m);
    });
  }
  buttons->addStretch(1);
  layout->addWidget(RadioGroup1);
  FormCreate();
}

// The views are deleted by the QWidget base after owned_ is gone, so they must let go of the
// stream here first.
TViewerForm::~TViewerForm() { dropStream(); }

void TViewerForm::FormCreate() {
  setWindowTitle(qs(translate("viewer_formcaption")));
  RadioGroup1->setTitle(qs(translate("viewer_radiogroupcaption")));
  RadioButtonText->setText(qs(translate("viewer_radiobuttontext")));
  RadioButtonBinary->setText(qs(translate("viewer_radiobuttonBinary")));
  RadioButtonHex->setText(qs(translate("viewer_radiobuttonHex")));
  RadioButtonUnicode->setText(qs(translate("viewer_radiobuttonUnicode")));
  RadioButtonHex->setChecked(true);
  setMode(TViewerMode::Hex);
}

void TViewerForm::dropStream() {
  // Both views are detached before owned_ is reset; the other order would leave them pointing at a
  // freed stream.
  text_->setStream(nullptr);
  hex_->setStream(nullptr);
  stream_ = nullptr;
  owned_.reset();
}

void TViewerForm::releaseItem(const TVolumeItem* item) {
  const auto* shown = dynamic_cast<TVolumeItemStream*>(stream_);
  if (!item || !shown) return;
  // Walks from the shown item up through its parents. With a file c in folder b in folder a,
  // releasing a matches on the third step. The return ends the walk at once, since the stream may
  // be freed by then.
  for (const TVolumeItem* at = shown->item(); at; at = at->parent)
    if (at == item) return dropStream();
}

void TViewerForm::showStream(TStream* stream) {
  stream_ = stream;
  // Only the view on screen reads; the other gets the stream when chosen.
  if (mode_ == TViewerMode::Hex)
    hex_->setStream(stream_);
  else
    text_->setStream(stream_);
}

void TViewerForm::setStream(TStream* stream) {
  dropStream();
  showStream(stream);
}

void TViewerForm::setStream(std::unique_ptr<TStream> stream) {
  dropStream();
  // Ownership is taken only after dropStream, which would otherwise free the new stream through
  // owned_.
  owned_ = std::move(stream);
  showStream(owned_.get());
}

void TViewerForm::setMode(TViewerMode mode) {
  // Read before mode_ is overwritten, because it decides below whether the views must change over.
  const bool wasHex = mode_ == TViewerMode::Hex;
  mode_ = mode;
  const std::pair<QRadioButton*, TViewerMode> buttons[] = {{RadioButtonText, TViewerMode::Text},
                                                           {RadioButtonBinary, TViewerMode::Binary},
                                                           {RadioButtonHex, TViewerMode::Hex},
                                                           {RadioButtonUnicode, TViewerMode::Unicode}};
  // Checking a button emits toggled and re-enters setMode with the same mode. That inner call
  // finds the button checked, so it goes no deeper.
  for (const auto& [button, m] : buttons)
    if (m == mode && !button->isChecked()) button->setChecked(true);
  if (mode == TViewerMode::Hex) {
    if (!wasHex || hex_->stream() != stream_) {
      text_->setStream(nullptr);
      hex_->setStream(stream_);
    }
    views_->setCurrentWidget(hex_);
    return;
  }
  // Between Text, Binary and Unicode the stream stays attached and only the mode changes, so the
  // view can keep its place.
  if (wasHex || text_->stream() != stream_) {
    hex_->setStream(nullptr);
    text_->setMode(mode);
    text_->setStream(stream_);
  } else {
    text_->setMode(mode);
  }
  views_->setCurrentWidget(text_);
}

// mode_ is left alone, so a stream set after closing opens in the same mode.
void TViewerForm::FormClose() { dropStream(); }

void TViewerForm::closeEvent(QCloseEvent* e) {
  FormClose();
  QWidget::closeEvent(e);
}

}  // namespace vantrel
