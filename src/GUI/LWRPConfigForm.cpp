// The Livewire dialog: node properties, the level detection grid and "Retrieve from Device",
// which asks the node for its counts off the GUI thread.

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "Classes/NumberText.h"
#include "GUI/ConnectionConfigForm.h"
#include "GUI/GuiCommon.h"
#include "GUI/GuiWorker.h"
#include "Protocols/LWRP/LWRPConnection.h"
#include "Protocols/LWRP/LWRPNode.h"

namespace quintor {

namespace {

enum TLevelColumn : uint8_t { lcChannel, lcSilenceLevel, lcSilenceDuration, lcClipLevel, lcClipDuration };

QString LevelText(double iLevel) { return ToQ(Format("%.1f", iLevel)); }

// "," is taken as the decimal separator too.
std::optional<double> ReadLevel(const QString& iText) {
  QString text = iText.trimmed();
  text.replace(QLatin1Char(','), QLatin1Char('.'));
  return TextToFloat(FromQ(text));
}

}  // namespace

class TLWRPConnectionConfigForm final : public TBaseTCPConnectionConfigForm {
 public:
  TLWRPConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseTCPConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {
    AddField(NetworkGroup(), "Password", {.Caption = "Password:", .Masked = true});
    QFormLayout* node = AddGroup(AddPage("Node"), "Node Properties");
    AddField(node, "DestinationCount", {.Caption = "Destination Count:"});
    AddField(node, "SourceCount", {.Caption = "Source Count:"});
    AddField(node, "GPICount", {.Caption = "GPI Count:"});
    AddField(node, "GPOCount", {.Caption = "GPO Count:"});
    AddField(node, "MixpointCount", {.Caption = "Mixpoint Count:"});
    AddField(node, "InputCount", {.Caption = "Input Count:"});
    AddField(node, "InvertLogic", {.Caption = "GPIO High = false"});
    AddField(node, "WriteableGPIs", {.Caption = "Writeable GPIs"});
    AddField(node, "FPSTATEnabled", {.Caption = "Enable FPSTAT polling"});
    AddField(node, "FPSTATInterval", {.Caption = "FPSTAT Interval (seconds):"});
    AddRemainingFields(node);
    auto* row = new QHBoxLayout;
    fRetrieve = new QPushButton(QStringLiteral("Retrieve from Device"));
    fRetrieve->setObjectName(QStringLiteral("RetrieveFromDevice"));
    fBusy = new QProgressBar;
    fBusy->setObjectName(QStringLiteral("RetrieveBusy"));
    fBusy->setRange(0, 0);
    row->addWidget(fRetrieve);
    row->addWidget(fBusy);
    row->addStretch();
    node->addRow(row);
    fWorker = std::make_unique<TGuiWorker>(fRetrieve, fBusy);
    connect(fRetrieve, &QPushButton::clicked, this, Guarded([this] { Retrieve(); }));

    QVBoxLayout* page = AddPage("Level Detection");
    fLevels = new QTableWidget(2 * LWRPLevelChannels, 5);
    fLevels->setObjectName(QStringLiteral("LevelDetection"));
    fLevels->setHorizontalHeaderLabels({QStringLiteral("Channel"), QStringLiteral("Silence Level"),
                                        QStringLiteral("Silence Duration"), QStringLiteral("Clip Level"),
                                        QStringLiteral("Clip Duration")});
    fLevels->verticalHeader()->hide();
    fLevels->verticalHeader()->setDefaultSectionSize(fLevels->fontMetrics().height() + 6);
    page->addWidget(fLevels);
    Claim("LevelDetect");
    connect(fLevels, &QTableWidget::itemChanged, this,
            Guarded([this](QTableWidgetItem* iItem) { CellChanged(iItem); }));
  }

  bool IsRetrieving() const { return fWorker->IsRunning(); }

 protected:
  void DoLoad() override {
    TBaseTCPConnectionConfigForm::DoLoad();
    fWork = Config().LevelDetectConfig;
    fFilling = true;
    for (int row = 0; row < fLevels->rowCount(); ++row) {
      const TLWRPLevelConfig& level = fWork[static_cast<size_t>(row)];
      const bool input = row < LWRPLevelChannels;
      auto* channel = new QTableWidgetItem(
          ToQ(Format("%s %d", input ? "Input" : "Output", (input ? row : row - LWRPLevelChannels) + 1)));
      channel->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
      channel->setCheckState(level.Enabled ? Qt::Checked : Qt::Unchecked);
      fLevels->setItem(row, lcChannel, channel);
      fLevels->setItem(row, lcSilenceLevel, new QTableWidgetItem(LevelText(level.SilenceLevel)));
      fLevels->setItem(row, lcSilenceDuration, new QTableWidgetItem(QString::number(level.SilenceDuration)));
      fLevels->setItem(row, lcClipLevel, new QTableWidgetItem(LevelText(level.ClipLevel)));
      fLevels->setItem(row, lcClipDuration, new QTableWidgetItem(QString::number(level.ClipDuration)));
    }
    fFilling = false;
  }
  void DoSave() override {
    TBaseTCPConnectionConfigForm::DoSave();
    Config().LevelDetectConfig = fWork;
  }

 private:
  TLWRPConnectionConfigData& Config() const { return dynamic_cast<TLWRPConnectionConfigData&>(ConfigData()); }

  // A text that is not a number keeps the previous value.
  void CellChanged(QTableWidgetItem* iItem) {
    if (fFilling) return;
    TLWRPLevelConfig& level = fWork[static_cast<size_t>(iItem->row())];
    const QString text = iItem->text();
    fFilling = true;
    switch (iItem->column()) {
      case lcChannel: level.Enabled = iItem->checkState() == Qt::Checked; break;
      case lcSilenceLevel:
      case lcClipLevel: {
        double& value = iItem->column() == lcSilenceLevel ? level.SilenceLevel : level.ClipLevel;
        if (auto number = ReadLevel(text)) value = *number;
        iItem->setText(LevelText(value));
        break;
      }
      default: {
        int& value = iItem->column() == lcSilenceDuration ? level.SilenceDuration : level.ClipDuration;
        if (auto number = TextToInt32(FromQ(text.trimmed()))) value = *number;
        iItem->setText(QString::number(value));
        break;
      }
    }
    fFilling = false;
  }

  void Retrieve() {
    for (const char* key : {"Host", "Port"})
      if (auto* editor = FindEditor(key)) {
        std::string error = editor->Validate();
        if (!error.empty()) throw Exception(error);
      }
    auto copy = SavedCopy();
    const auto& node = dynamic_cast<const TLWRPConnectionConfigData&>(*copy);
    fWorker->Start([this, host = node.Host, port = node.Port](const std::atomic<bool>&) {
      TLWRPNodeCounts counts = RetrieveLWRPNodeCounts(host, port);
      return [this, counts] { ShowCounts(counts); };
    });
  }

  void ShowCounts(const TLWRPNodeCounts& iCounts) {
    const std::pair<const char*, int> values[] = {{"DestinationCount", iCounts.Destinations},
                                                  {"SourceCount", iCounts.Sources},
                                                  {"GPICount", iCounts.GPIs},
                                                  {"GPOCount", iCounts.GPOs},
                                                  {"MixpointCount", iCounts.Mixpoints},
                                                  {"InputCount", iCounts.Inputs}};
    for (const auto& [key, value] : values)
      if (auto* edit = qobject_cast<QLineEdit*>(FindEditor(key) ? FindEditor(key)->Widget() : nullptr))
        edit->setText(QString::number(value));
  }

  QPushButton* fRetrieve;
  QProgressBar* fBusy;
  QTableWidget* fLevels;
  std::array<TLWRPLevelConfig, 2 * LWRPLevelChannels> fWork{};
  bool fFilling = false;
  std::unique_ptr<TGuiWorker> fWorker;
};

namespace {
const bool sRegistered = TBaseConnectionConfigForm::Register<TLWRPConnectionConfigData, TLWRPConnectionConfigForm>();
}  // namespace

}  // namespace quintor
