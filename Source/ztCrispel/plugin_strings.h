// The effect's string table.
#pragma once

enum StrID {
    StrID_None = 0,
    StrID_Name,
    StrID_Description,
    StrID_Scale_Param_Name,
    StrID_Interpolation_Param_Name,
    StrID_Interpolation_Choices,
    StrID_EdgeBlur_Param_Name,
    StrID_GPU_Param_Name,
    StrID_Instance_Param_Name,
    StrID_Download_Param_Name,
    StrID_PixelShape_Param_Name,
    StrID_PixelShape_Choices,
    StrID_Settings_Button_Label,
    // 13 is not in the table.
    StrID_Update_Button_Label = 14,
};

// Returns the text of a key; a key not in the table throws std::out_of_range.
const char* STR(int str_id);
