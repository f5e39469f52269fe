#pragma once

// The status view of the DHD ECP connection and of the virtual logic core: the base view plus
// the page "Logic Wall", 64 x 64 cells for logic/1 .. logic/4095 (cell 0 stays unbound).

#include "GUI/StatusForm.h"

namespace quintor {

class TParameterWall;

class TDHDECPStatusForm : public TBaseConnectionStatusForm {
  Q_OBJECT

 public:
  static constexpr int WallSize = 64;  // the smallest integer not below the square root of 4094
  static constexpr int WallLogicCount = 4095;

  TDHDECPStatusForm(QWidget* iParent, TEngine& iEngine, const std::string& iConnectionID);

  void ReloadParameters() override;
  TParameterWall* Wall() const { return fWall; }

 protected:
  void DeclareParameterReceived(const TDeclareParameterMessage& iMessage) override;
  void ParameterStateReceived(const TParameterStateChangeMessage& iMessage) override;

 private:
  void FeedWallFromCache();

  TParameterWall* fWall;
};

}  // namespace quintor
