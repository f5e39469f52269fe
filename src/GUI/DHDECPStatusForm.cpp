/*
 * Adds a tab with a grid of logic cells to the base status view and publishes a set request when a
 * cell asks for one. The wall is filled from the engine's parameter cache on construction and on
 * reload, and from live messages in between. Both paths hand it infos and states through the same
 * two wall methods, and live messages reach the base view first.
 */
#include "GUI/DHDECPStatusForm.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "GUI/GuiCommon.h"

#include "Classes/Engine.h"
#include "GUI/ParameterWall.h"
#include "Protocols/DHDECP/DHDECPConnection.h"
#include "Protocols/DHDECP/VirtualCoreConnection.h"

namespace quintor {

namespace {

// The lambda runs during static initialisation; the bool exists only to give it a place to run.
const bool gRegistered = [] {
  TBaseConnectionStatusForm::Register<TDHDECPStatusForm>(TDHDECPConnectionConfigData::Attributes());
  TBaseConnectionStatusForm::Register<TDHDECPStatusForm>(TVirtualCoreConnectionConfigData::Attributes());
  return true;
}();

}  // namespace

TDHDECPStatusForm::TDHDECPStatusForm(QWidget* iParent, TEngine& iEngine, const std::string& iConnectionID)
    : TBaseConnectionStatusForm(iParent, iEngine, iConnectionID),
      fWall(new TParameterWall(nullptr, iConnectionID, WallSize, WallSize)) {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The wall is created without a parent; adding it to the layout makes the page its owner.
  layout->addWidget(fWall, 1);
  layout->addWidget(TParameterWall::CreateLegend());
  Pages()->addTab(page, QStringLiteral("Logic Wall"));
  connect(fWall, &TParameterWall::SetRequested, this,
          Guarded([this](const std::string& iParameterID, bool iValue) { PublishSetValue(iParameterID, iValue); }));
  for (int i = 1; i <= WallLogicCount; ++i) fWall->SetParameter(i, "logic/" + std::to_string(i));
  FeedWallFromCache();
}

void TDHDECPStatusForm::FeedWallFromCache() {
  for (const TParameterCacheItem& item : fEngine.GetParameterCache().GetParameterCache(fConnectionID)) {
    fWall->ParameterInfoReceived(item.Info);
    fWall->ParameterStateReceived(item.Info.ID, item.State);
  }
}

void TDHDECPStatusForm::ReloadParameters() {
  TBaseConnectionStatusForm::ReloadParameters();
  // The reset comes before the feed; the other way round it would wipe the states just read from
  // the cache.
  fWall->ResetStates();
  FeedWallFromCache();
}

void TDHDECPStatusForm::DeclareParameterReceived(const TDeclareParameterMessage& iMessage) {
  TBaseConnectionStatusForm::DeclareParameterReceived(iMessage);
  fWall->ParameterInfoReceived(iMessage.Info);
}

void TDHDECPStatusForm::ParameterStateReceived(const TParameterStateChangeMessage& iMessage) {
  TBaseConnectionStatusForm::ParameterStateReceived(iMessage);
  fWall->ParameterStateReceived(iMessage.Parameter, iMessage.State);
}

}  // namespace quintor
