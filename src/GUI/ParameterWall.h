#pragma once

// TParameterWall: a square grid of cells, each bound to one parameter and coloured by its
// value (grey unknown, green true, red otherwise). Drawn into an off-screen image: a change
// repaints one cell there, a resize or a rebinding the whole image.

#include <QFont>
#include <QImage>
#include <QWidget>

#include <string>
#include <unordered_map>
#include <vector>

#include "Classes/ParameterValue.h"

namespace quintor {

struct TParameterWallInfo {
  bool IsDefined = false;
  std::string ID;
  TParameterInfo Info;
  TParameterState State;
};

// Threads: GUI thread only.
class TParameterWall : public QWidget {
  Q_OBJECT

 public:
  TParameterWall(QWidget* iParent, std::string iConnectionID, int iSizeY, int iSizeX);

  // Binds cell iIndex to the parameter iID (its info and state start empty).
  void SetParameter(int iIndex, const std::string& iID);
  void ParameterInfoReceived(const TParameterInfo& iInfo);
  void ParameterStateReceived(const std::string& iParameterID, const TParameterState& iState);
  // Every bound cell back to an unknown value with an empty info.
  void ResetStates();

  int CellCount() const { return fSizeX * fSizeY; }
  // The cell under a point of the control, clamped to the valid range.
  int CellAt(QPoint iPosition) const;
  QRect CellRect(int iIndex) const;
  // The hover text of a cell; empty for an unbound cell.
  QString HintText(int iIndex) const;
  // The off-screen image as the screen would show it (rebuilt first when needed).
  const QImage& Image();
  // Cells drawn into the image since the last full rebuild (a measure for tests and bench).
  size_t CellsDrawn() const { return fCellsDrawn; }
  size_t FullRebuilds() const { return fFullRebuilds; }

  // A legend of the wall's colours and what a double-click does, to show beside a wall.
  static QWidget* CreateLegend(QWidget* iParent = nullptr);

  static QColor BackgroundColor() { return {64, 64, 64}; }
  static QColor UnknownColor() { return {149, 164, 166}; }
  static QColor TrueColor() { return {46, 204, 113}; }
  static QColor FalseColor() { return {231, 76, 60}; }

 Q_SIGNALS:
  // A writable bound cell was double-clicked: set it to iValue (the opposite of what it shows,
  // true while unknown).
  void SetRequested(const std::string& iParameterID, bool iValue);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* iEvent) override;
  void paintEvent(QPaintEvent* iEvent) override;
  void resizeEvent(QResizeEvent* iEvent) override;
  bool event(QEvent* iEvent) override;

 private:
  void RebuildImage();
  void DrawCell(QPainter& ioPainter, int iIndex);
  void CellChanged(int iIndex);
  QColor CellColor(int iIndex) const;
  bool IsWritable(int iIndex) const;

  std::string fConnectionID;
  QImage fDoubleBuffer;
  QFont fLabelFont;
  bool fImageValid = false;
  bool fWallLabels = false;
  int fSizeX;
  int fSizeY;
  std::vector<TParameterWallInfo> fParameters;
  std::unordered_map<std::string, int> fParametersMap;
  size_t fCellsDrawn = 0;
  size_t fFullRebuilds = 0;
};

}  // namespace quintor
