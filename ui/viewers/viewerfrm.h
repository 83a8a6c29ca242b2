// The file viewer: one found file's data as text, binary text, hex or
// Unicode text, read through a stream over the file. The mode chosen stays
// for the next file. The window frees a stream it was handed to own when the
// next one comes or the window closes; the views never keep a stream the
// window let go.
#pragma once

#include <QWidget>

#include <memory>

class QGroupBox;
class QRadioButton;
class QStackedLayout;

namespace vantrel {

class THexEditor;
class TStream;
class TVolumeItem;
class TTextViewer;
enum class TViewerMode : int;

class TViewerForm : public QWidget {
  Q_OBJECT

 public:
  explicit TViewerForm(QWidget* parent = nullptr);
  ~TViewerForm() override;

  // Shows a stream the caller keeps.
  void setStream(TStream* stream);
  // Shows a stream the window keeps and frees.
  void setStream(std::unique_ptr<TStream> stream);
  // The files the stream reads are freed (a new scan, another disk): the
  // views let go of it, an owned stream is freed, and the window shows
  // nothing until the next file.
  void releaseStream() { dropStream(); }
  // The item is freed (wiped and taken out of the results): when the window
  // shows it or a file inside it, the views let go of it as above.
  void releaseItem(const TVolumeItem* item);
  TStream* stream() const { return stream_; }
  bool ownsStream() const { return owned_ != nullptr; }

  void setMode(TViewerMode mode);
  TViewerMode mode() const { return mode_; }

  QWidget* PanelView;
  QGroupBox* RadioGroup1;
  QRadioButton* RadioButtonText;
  QRadioButton* RadioButtonBinary;
  QRadioButton* RadioButtonHex;
  QRadioButton* RadioButtonUnicode;
  TTextViewer* textView() const { return text_; }
  THexEditor* hexView() const { return hex_; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void FormCreate();
  void FormClose();
  // Detaches the views and frees an owned stream.
  void dropStream();
  void showStream(TStream* stream);

  TTextViewer* text_;
  THexEditor* hex_;
  QStackedLayout* views_;
  TStream* stream_ = nullptr;
  std::unique_ptr<TStream> owned_;
  TViewerMode mode_;
};

}  // namespace vantrel
