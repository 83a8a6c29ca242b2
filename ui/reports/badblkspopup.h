// The bad-block pop-up: a small window on top of the others that tells the
// user the source disk has read errors, with a line that opens the web page
// the configuration names. The main window's status timer shows it once per
// run of errors; the window keeps the flag that allows the next show.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

class QLabel;

namespace vantrel {

class TBadBlksFrm : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kNoUrl[] = "no URL in cfg defined!";

  explicit TBadBlksFrm(QWidget* parent = nullptr);
  ~TBadBlksFrm() override;

  // Opens ClickURL in the web browser when it is a web address (http or https).
  void lblclickhereClick();
  // True for an address the click line may open.
  static bool isWebAddress(const std::string& url);

  std::string ClickURL;
  // True while the status timer may show the window; showing it clears it.
  bool fPopupArmed = true;

  QLabel* clickLine() const { return lblclickhere; }
  QLabel* infoText() const { return lblinfotext; }

  // Replaced by tests: what opens the address.
  std::function<void(const std::string& url)> openWebPage;

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void FormCreate();

  QLabel* ImageTop;
  QLabel* lblinfotext;
  QLabel* lblclickhere;
};

}  // namespace vantrel
