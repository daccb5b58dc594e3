/*
 * MMI dialogue of a CAM: the screens (menus, lists, enquiries) that a CAM
 * wants shown and the user's answers to them.
 */

namespace cpp vornal.thrift.mmi
namespace py mmi

enum ScreenType {
  MMI_NO_OBJECT = 0,
  MMI_MENU_OBJECT = 1,
  MMI_LIST_OBJECT = 2,
  MMI_ENQUIRY_OBJECT = 3
}

struct MMIScreen {
  1: i32 ScreenIndex,
  2: ScreenType type,
  3: i8 responseSize = 0,
  4: bool blindResponse = false,
  5: string title,
  6: string subTitle,
  7: string bottomText,
  8: list<string> mainBody
}

struct MMIResponse {
  1: i32 ScreenIndex,
  2: bool cancel = false,
  3: string responseText
}
