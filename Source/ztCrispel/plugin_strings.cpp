/*
 * Maps each string id to its fixed text through one lookup table, and STR is the only way in. An
 * id with no entry, such as 13 or any value past the enum, throws instead of returning a pointer.
 */
#include "plugin_strings.h"

#include <map>
#include <stdexcept>

const char* STR(int str_id) {
    // Built once, thread-safely, on first use; never changed afterwards, so render threads may read it.
    static const std::map<int, const char*> table = {
        {StrID_None, ""},
        {StrID_Name, "Orrin Crispel"},
        {StrID_Description, "Upscaling effect"},
        {StrID_Scale_Param_Name, "Scale"},
        {StrID_Interpolation_Param_Name, "Interpolation algo"},
        {StrID_Interpolation_Choices, "Nearest|Linear|Nearest AA"},
        {StrID_EdgeBlur_Param_Name, "Edge Blur"},
        {StrID_GPU_Param_Name, "GPU Acceleration"},
        {StrID_Instance_Param_Name, "Instance"},
        {StrID_Download_Param_Name, "Download Online"},
        {StrID_PixelShape_Param_Name, "Pixel Shape"},
        {StrID_PixelShape_Choices, "Point (AEfx)|Square (PrPro)|Circle"},
        {StrID_Settings_Button_Label, "Settings"},
        {StrID_Update_Button_Label, "Please Update !"},
    };
    // Using find with an explicit throw gives the same failure as map::at, with the same message
    // text.
    auto it = table.find(str_id);
    if (it == table.end()) throw std::out_of_range("map::at:  key not found");
    return it->second;
}
