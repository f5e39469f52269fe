#include "GUI/ParameterWall.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "GUI/GuiCommon.h"
#include "GUI/LogList.h"

namespace quintor {

namespace {

// Halves go to the even neighbour, so neighbouring cells share their edges exactly.
int Nearest(double iValue) { return static_cast<int>(std::nearbyint(iValue)); }

}  // namespace

TParameterWall::TParameterWall(QWidget* iParent, std::string iConnectionID, int iSizeY, int iSizeX)
    : QWidget(iParent),
      fConnectionID(std::move(iConnectionID)),
      fSizeX(std::max(iSizeX, 1)),
      fSizeY(std::max(iSizeY, 1)),
      fParameters(static_cast<size_t>(fSizeX * fSizeY)) {
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(fSizeX, fSizeY);
  fLabelFont = QFont(QStringLiteral("Arial"));
  fLabelFont.setPointSize(6);
}

void TParameterWall::SetParameter(int iIndex, const std::string& iID) {
  if (iIndex < 0 || iIndex >= CellCount()) return;
  TParameterWallInfo& cell = fParameters[static_cast<size_t>(iIndex)];
  if (cell.IsDefined) fParametersMap.erase(cell.ID);
  cell = TParameterWallInfo{true, iID, {}, {}};
  fParametersMap[iID] = iIndex;
  fImageValid = false;
  update();
}

void TParameterWall::ParameterInfoReceived(const TParameterInfo& iInfo) {
  auto it = fParametersMap.find(iInfo.ID);
  if (it == fParametersMap.end()) return;
  fParameters[static_cast<size_t>(it->second)].Info = iInfo;
  CellChanged(it->second);
}

void TParameterWall::ParameterStateReceived(const std::string& iParameterID, const TParameterState& iState) {
  auto it = fParametersMap.find(iParameterID);
  if (it == fParametersMap.end()) return;
  fParameters[static_cast<size_t>(it->second)].State = iState;
  CellChanged(it->second);
}

void TParameterWall::ResetStates() {
  for (TParameterWallInfo& cell : fParameters) {
    cell.Info = {};
    cell.State = {};
  }
  fImageValid = false;
  update();
}

int TParameterWall::CellAt(QPoint iPosition) const {
  int w = std::max(width(), 1);
  int h = std::max(height(), 1);
  int column = std::clamp(iPosition.x() * fSizeX / w, 0, fSizeX - 1);
  int row = std::clamp(iPosition.y() * fSizeY / h, 0, fSizeY - 1);
  return std::clamp(column + fSizeX * row, 0, CellCount() - 1);
}

QRect TParameterWall::CellRect(int iIndex) const {
  double w = static_cast<double>(width()) / fSizeX;
  double h = static_cast<double>(height()) / fSizeY;
  int row = iIndex / fSizeX;
  int column = iIndex % fSizeX;
  // The right and bottom edges are exclusive and one pixel short of the next cell: the gap
  // shows the background.
  int left = Nearest(w * column);
  int top = Nearest(h * row);
  int right = Nearest(w * (column + 1)) - 1;
  int bottom = Nearest(h * (row + 1)) - 1;
  return {left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

QColor TParameterWall::CellColor(int iIndex) const {
  const TParameterWallInfo& cell = fParameters[static_cast<size_t>(iIndex)];
  if (!cell.IsDefined || !cell.State.ValueKnown) return UnknownColor();
  return cell.State.CurrentValue.ToBoolean() ? TrueColor() : FalseColor();
}

QString TParameterWall::HintText(int iIndex) const {
  if (iIndex < 0 || iIndex >= CellCount()) return {};
  const TParameterWallInfo& cell = fParameters[static_cast<size_t>(iIndex)];
  if (!cell.IsDefined) return {};
  QString text = QString::number(iIndex);
  std::string summary = cell.Info.GetSummary();
  if (!summary.empty()) text += QStringLiteral(" - ") + ToQ(summary);
  text += QStringLiteral("\nState: ") + (cell.State.ValueKnown
                                             ? ToQ(cell.State.GetCurrentValueCaption())
                                             : UnknownValueText() + QStringLiteral(" (no value reported yet)"));
  if (cell.State.StateUpdated > 0) text += QStringLiteral("\nUpdated: ") + DateTimeDisplayText(cell.State.StateUpdated);
  if (IsWritable(iIndex)) text += QStringLiteral("\nDouble-click to switch it.");
  return text;
}

bool TParameterWall::IsWritable(int iIndex) const {
  if (iIndex < 0 || iIndex >= CellCount()) return false;
  const TParameterWallInfo& cell = fParameters[static_cast<size_t>(iIndex)];
  return cell.IsDefined && cell.Info.Flags.Contains(tsCanWrite);
}

void TParameterWall::mouseDoubleClickEvent(QMouseEvent* iEvent) {
  const int index = CellAt(iEvent->position().toPoint());
  if (!IsWritable(index)) {
    QWidget::mouseDoubleClickEvent(iEvent);
    return;
  }
  const TParameterWallInfo& cell = fParameters[static_cast<size_t>(index)];
  const bool on = cell.State.ValueKnown && cell.State.CurrentValue.ToBoolean();
  // A copy: a receiver may rebind the wall.
  const std::string id = cell.ID;
  Q_EMIT SetRequested(id, !on);
}

QWidget* TParameterWall::CreateLegend(QWidget* iParent) {
  auto* legend = new QWidget(iParent);
  legend->setObjectName(QStringLiteral("WallLegend"));
  auto* layout = new QHBoxLayout(legend);
  layout->setContentsMargins(6, 4, 6, 4);
  auto chip = [&](const QColor& iColour, const QString& iText, const QString& iHint) {
    auto* box = new QLabel;
    box->setFixedSize(14, 14);
    box->setStyleSheet(QStringLiteral("background-color: %1; border: 1px solid rgb(64, 64, 64);").arg(iColour.name()));
    auto* text = new QLabel(iText);
    box->setToolTip(iHint);
    text->setToolTip(iHint);
    layout->addWidget(box);
    layout->addWidget(text);
    layout->addSpacing(10);
  };
  chip(TrueColor(), QStringLiteral("true"), QStringLiteral("The logic is on."));
  chip(FalseColor(), QStringLiteral("false"), QStringLiteral("The logic is off."));
  chip(UnknownColor(), QStringLiteral("unknown / not in use"), UnknownValueHint());
  layout->addStretch();
  layout->addWidget(new QLabel(QStringLiteral("Double-click a writable cell to switch it.")));
  return legend;
}

const QImage& TParameterWall::Image() {
  if (!fImageValid || fDoubleBuffer.size() != size()) RebuildImage();
  return fDoubleBuffer;
}

void TParameterWall::RebuildImage() {
  fDoubleBuffer = QImage(size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
  fDoubleBuffer.fill(BackgroundColor());
  fWallLabels = static_cast<double>(height()) / fSizeY >= 12;
  QPainter painter(&fDoubleBuffer);
  if (fWallLabels) painter.setFont(fLabelFont);
  for (int i = 0; i < CellCount(); ++i) DrawCell(painter, i);
  fImageValid = true;
  fCellsDrawn = 0;
  ++fFullRebuilds;
}

void TParameterWall::DrawCell(QPainter& ioPainter, int iIndex) {
  QRect rect = CellRect(iIndex);
  ioPainter.fillRect(rect, CellColor(iIndex));
  if (fWallLabels) {
    ioPainter.setPen(Qt::black);
    ioPainter.drawText(rect, Qt::AlignCenter, QString::number(iIndex));
  }
  ++fCellsDrawn;
}

void TParameterWall::CellChanged(int iIndex) {
  if (!fImageValid || fDoubleBuffer.size() != size()) {
    update();
    return;
  }
  QPainter painter(&fDoubleBuffer);
  if (fWallLabels) painter.setFont(fLabelFont);
  DrawCell(painter, iIndex);
  update(CellRect(iIndex));
}

void TParameterWall::paintEvent(QPaintEvent* iEvent) {
  const QImage& image = Image();
  QPainter painter(this);
  QRect area = iEvent->rect();
  painter.drawImage(area, image, area);
}

void TParameterWall::resizeEvent(QResizeEvent* iEvent) {
  QWidget::resizeEvent(iEvent);
  fImageValid = false;
}

bool TParameterWall::event(QEvent* iEvent) {
  if (iEvent->type() != QEvent::ToolTip) return QWidget::event(iEvent);
  auto* help = static_cast<QHelpEvent*>(iEvent);
  QString hint = HintText(CellAt(help->pos()));
  if (hint.isEmpty()) {
    QToolTip::hideText();
    iEvent->ignore();
  } else {
    QToolTip::showText(help->globalPos(), hint, this, CellRect(CellAt(help->pos())));
  }
  return true;
}

}  // namespace quintor
